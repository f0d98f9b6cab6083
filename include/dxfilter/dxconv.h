/*
 * libdxconv: the converter's core as a library.
 *
 * A converter loads the filter once and turns DEC DX documents, on disk or
 * in memory, into any of dxconv's formats: to a path (written under a
 * temporary name and renamed into place), to a file descriptor, or to a
 * buffer in memory.  It also tells which DX variant a document is.
 *
 * Every call returns a dxconv_status; on a failure the converter keeps the
 * code and a one-line message that names the file (dxconv_error_code,
 * dxconv_error_message) until its next call.
 *
 * Threads: separate converters share nothing mutable and may be used on
 * separate threads at once; one converter serves one thread at a time.
 * The filter reads its buffer size (host option 112) from the process-wide
 * option store when it sets up a stream; libdxconv sets each converter's
 * buffer_kb there for exactly that moment, under one lock, so every
 * converter gets its own size without disturbing the others.
 */
#ifndef DXFILTER_DXCONV_H
#define DXFILTER_DXCONV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DXCONV_API __attribute__((visibility("default")))
#else
#define DXCONV_API
#endif

/* The version of this interface; dxconv_api_version() answers the one the
 * library was built with.  2: skip_not_dx and DXCONV_NOT_DX. */
#define DXCONV_API_VERSION 2

typedef enum dxconv_status {
  DXCONV_OK = 0,
  DXCONV_ERROR_ARGUMENT = 1, /* a null argument, an unknown format, a bad options record */
  DXCONV_ERROR_FILTER = 2,   /* the filter library cannot be loaded or used */
  DXCONV_ERROR_CHARSET = 3,  /* iconv does not know the character set */
  DXCONV_ERROR_INPUT = 4,    /* the input cannot be opened or read */
  DXCONV_ERROR_DOCUMENT = 5, /* the filter could not read the document */
  DXCONV_ERROR_OUTPUT = 6,   /* the output cannot be written */
  DXCONV_ERROR_MEMORY = 7,   /* out of memory */
  DXCONV_ERROR_INTERNAL = 8, /* anything else; the message says what */
  DXCONV_NOT_DX = 9          /* with skip_not_dx: not converted, as the detector does not take the
                                input for DX; the message says what it is */
} dxconv_status;

typedef struct dxconv_converter dxconv_converter;

/* The options of a converter.  `size` is the size of the record the caller
 * was built with: fields past it take their defaults, so a program built
 * against an older header keeps working.  A record larger than the
 * library's is accepted when its extra bytes are zero. */
typedef struct dxconv_options {
  uint32_t size;          /* sizeof(dxconv_options); dxconv_options_init sets it */
  uint32_t stop_every;    /* stop and resume the filter every N paragraphs; 0: read straight */
  uint32_t buffer_kb;     /* the filter's read buffer in KB (option 112); 0: the filter's default */
  uint32_t test_fault;    /* test only, 0 in real use: see DXCONV_TEST_FAULT_MARKERS */
  uint32_t layout;        /* 1: "text" keeps the DX layout (dxconv --layout); other formats refuse it */
  const char *filter;     /* the filter library's path (a bare name is in the working directory);
                             NULL: libdxfilter.so beside libdxconv.so */
  const char *charset;    /* iconv name of codes above 127; NULL: "IBM437" */
  uint32_t skip_not_dx;   /* 1: an input the content detector does not take for DX (as dxconv -r
                             skips it) is not converted, and the call returns DXCONV_NOT_DX */
} dxconv_options;

/* Test only.  With test_fault set to this, a document whose bytes contain
 * "DXCONV-TEST-CRASH" kills the process with SIGSEGV, and one that contains
 * "DXCONV-TEST-HANG" never returns, so that batch runners can test how they
 * survive a converter that crashes or hangs. */
#define DXCONV_TEST_FAULT_MARKERS 0x7E57u

/* What a file is.  A content detector judges a bounded prefix of the file
 * (the body's packaging, the markup, the share of text, the signatures of
 * other formats); the filter itself tells the variants apart by the first
 * byte alone and reads any file as one of them. */
typedef enum dxconv_confidence {
  DXCONV_CONFIDENCE_SURE = 1,
  DXCONV_CONFIDENCE_LIKELY = 2,
  DXCONV_CONFIDENCE_UNLIKELY = 3
} dxconv_confidence;

typedef struct dxconv_identity {
  uint32_t size;            /* sizeof(dxconv_identity), set by the caller */
  int32_t is_dx;            /* the detector's verdict: 1 for a DX document, 0 for any other file */
  int32_t confidence;       /* a dxconv_confidence, of that verdict */
  char variant[64];         /* the detector's variant, named as the filter names it; "" when not DX */
  char filter_variant[64];  /* what the filter reads the file as: "DEC DX 3.1", "DEC DX 3.0 and below" */
  char other_format[64];    /* what a file that is not DX is ("PNG image"), or "" */
  char reasons[1024];       /* what the verdict rests on, one reason a line, most telling first */
} dxconv_identity;

DXCONV_API int dxconv_api_version(void);
/* The library's version, "1.0.0". */
DXCONV_API const char *dxconv_version(void);

/* Fills `options` with the defaults and its size. */
DXCONV_API void dxconv_options_init(dxconv_options *options);

/* Opens a converter (`options` may be NULL for the defaults).  Except when
 * memory runs out, *converter is set even on a failure, holding the error,
 * and must be closed. */
DXCONV_API dxconv_status dxconv_open(const dxconv_options *options, dxconv_converter **converter);
DXCONV_API void dxconv_close(dxconv_converter *converter);

/* The last call's status and message ("memo.dx: cannot open: No such file
 * or directory"); the message is "" after a success and stays valid until
 * the converter's next call. */
DXCONV_API dxconv_status dxconv_error_code(const dxconv_converter *converter);
DXCONV_API const char *dxconv_error_message(const dxconv_converter *converter);

/* The variant the filter read the document of the last conversion as
 * ("DEC DX 3.1"); "" when that call failed before the filter opened it. */
DXCONV_API const char *dxconv_last_variant(const dxconv_converter *converter);

/* Formats are named as dxconv -t names them ("text", "html", "rtf",
 * "trace", ...).  The extension comes with its dot (".txt"), NULL for an
 * unknown name; is_binary answers 1 for a format whose output is not text
 * (such as "odt"), 0 for a text format and -1 for an unknown name. */
DXCONV_API const char *dxconv_format_extension(const char *format);
DXCONV_API int dxconv_format_is_binary(const char *format);

/* Converts the file `input` into `output`, which appears whole or not at
 * all (a device such as /dev/null, or one of the process's descriptors
 * such as /dev/stdout, is written in place). */
DXCONV_API dxconv_status dxconv_convert_file(dxconv_converter *converter, const char *input, const char *output,
                                             const char *format);
/* Converts the file `input` and writes the result to `fd`, which stays
 * open. */
DXCONV_API dxconv_status dxconv_convert_file_to_fd(dxconv_converter *converter, const char *input, int fd,
                                                   const char *format);
/* Converts the file `input` into a buffer that the caller frees with
 * dxconv_free; *data is NUL-terminated (not counted in *size). */
DXCONV_API dxconv_status dxconv_convert_file_to_memory(dxconv_converter *converter, const char *input,
                                                       const char *format, char **data, size_t *size);
/* Converts a document held in memory; `name` (NULL: "<memory>") names it
 * in messages and in outputs that carry a title.  No file is written. */
DXCONV_API dxconv_status dxconv_convert_memory(dxconv_converter *converter, const void *document, size_t length,
                                               const char *name, const char *format, char **data, size_t *size);

/* Tells what the file `path`, or the document in memory, is.  The record
 * is filled whenever the bytes could be read; the status is
 * DXCONV_ERROR_DOCUMENT when the filter cannot open them (an empty file),
 * with filter_variant "" and the detector's verdict still there. */
DXCONV_API dxconv_status dxconv_identify_file(dxconv_converter *converter, const char *path,
                                              dxconv_identity *identity);
DXCONV_API dxconv_status dxconv_identify_memory(dxconv_converter *converter, const void *document, size_t length,
                                                const char *name, dxconv_identity *identity);

/* Paragraph ranges (dxconv --paragraphs; docs/index-format.md).
 *
 * A document opened with dxconv_document_open reads any range of its
 * paragraphs from the nearest saved point of its index before it: the
 * index FILE.dxidx beside the document when it is there and matches the
 * document, else an index built on the spot (about two reads of the
 * document) and, with write_index set, written beside it for next time
 * (where it cannot be written, a read-only archive or a full disk, the
 * document opens all the same, its index held in memory only).
 * An index that does not match its document is never used.  A range is
 * exactly what the whole conversion writes for those paragraphs; a format
 * made of the whole document wraps them in a document of their own. */
typedef struct dxconv_document dxconv_document;

DXCONV_API dxconv_status dxconv_document_open(dxconv_converter *converter, const char *path, int write_index,
                                              dxconv_document **document);
DXCONV_API void dxconv_document_close(dxconv_document *document);
/* The document's paragraphs, counted from 1; 0 for a null document. */
DXCONV_API uint64_t dxconv_document_paragraphs(const dxconv_document *document);
/* Paragraphs `first` to `last`, both included (a `last` past the end: to
 * the end), in `format` (any but the layout option and "json"), into a
 * buffer the caller frees with dxconv_free; *data is NUL-terminated.  A
 * document changed since it was opened is refused. */
DXCONV_API dxconv_status dxconv_document_read(dxconv_converter *converter, const dxconv_document *document,
                                              uint64_t first, uint64_t last, const char *format, char **data,
                                              size_t *size);

/* Frees a buffer the library returned. */
DXCONV_API void dxconv_free(void *data);

#ifdef __cplusplus
}
#endif

#endif /* DXFILTER_DXCONV_H */
