/* dxcat: prints DX documents as text (or another format) with libdxconv.
 *
 *   dxcat [-t FORMAT] FILE...
 *
 * Each file is converted into memory and written to standard output; a
 * failure is one line on standard error naming the file. */
#include <dxfilter/dxconv.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  const char *format = "text";
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    format = argv[2];
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: dxcat [-t FORMAT] FILE...\n");
    return 2;
  }

  dxconv_options options;
  dxconv_options_init(&options);
  dxconv_converter *converter = NULL;
  if (dxconv_open(&options, &converter) != DXCONV_OK) {
    fprintf(stderr, "dxcat: %s\n", converter ? dxconv_error_message(converter) : "out of memory");
    dxconv_close(converter);
    return 1;
  }

  int status = 0;
  for (int i = first; i < argc; ++i) {
    char *data = NULL;
    size_t size = 0;
    if (dxconv_convert_file_to_memory(converter, argv[i], format, &data, &size) != DXCONV_OK) {
      fprintf(stderr, "dxcat: %s\n", dxconv_error_message(converter));
      status = 1;
      continue;
    }
    fwrite(data, 1, size, stdout);
    dxconv_free(data);
  }
  dxconv_close(converter);
  return status;
}
