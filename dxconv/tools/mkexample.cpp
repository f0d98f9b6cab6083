// dx-mkexample: builds a DX document from a readable source.
//
//   dx-mkexample SOURCE OUTPUT
//
// The source is text.  Lines starting with '#' are comments; "@variant 3.0"
// or "@variant 3.1" and "@title TEXT" set the header; every other line is a
// line of the body.  In a body line "\xNN" stands for the byte NN and "\\"
// for a backslash.  A DX 3.1 body gets each line with a CR LF line end; a
// DX 3.0 body gets each line as one record (two bytes of length, low byte
// first, then the line's bytes).  The 118-byte header starts with the
// variant's mark ('t' for DX 3.0, 'D' for DX 3.1) followed by the title.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr size_t kHeaderSize = 118;

bool Unescape(const std::string &line, std::string *out, std::string *error) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      *out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '\\') {
      *out += '\\';
      ++i;
      continue;
    }
    if (i + 3 < line.size() && line[i + 1] == 'x') {
      const std::string hex = line.substr(i + 2, 2);
      char *end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (*end == '\0') {
        *out += char(v);
        i += 3;
        continue;
      }
    }
    *error = "a backslash must start \\\\ or \\xNN";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: dx-mkexample SOURCE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "dx-mkexample: " << argv[1] << ": cannot open\n";
    return 1;
  }
  std::string variant, title, body, line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with('#')) continue;
    if (line.starts_with("@variant ")) {
      variant = line.substr(9);
      continue;
    }
    if (line.starts_with("@title ")) {
      title = line.substr(7);
      continue;
    }
    std::string bytes, error;
    if (!Unescape(line, &bytes, &error)) {
      std::cerr << "dx-mkexample: " << argv[1] << ":" << number << ": " << error << "\n";
      return 1;
    }
    if (variant == "3.0") {
      if (bytes.size() > 0x7FFF) {
        std::cerr << "dx-mkexample: " << argv[1] << ":" << number << ": line too long for a record\n";
        return 1;
      }
      body += char(bytes.size() & 0xFF);
      body += char(bytes.size() >> 8);
      body += bytes;
    } else {
      body += bytes + "\r\n";
    }
  }
  if (variant != "3.0" && variant != "3.1") {
    std::cerr << "dx-mkexample: " << argv[1] << ": needs \"@variant 3.0\" or \"@variant 3.1\" before the body\n";
    return 1;
  }
  std::string header(kHeaderSize, '\0');
  header[0] = variant == "3.0" ? 't' : 'D';
  header.replace(1, std::min(title.size(), kHeaderSize - 2), title.substr(0, kHeaderSize - 2));
  std::ofstream out(argv[2], std::ios::binary);
  out << header << body;
  out.close();
  if (!out) {
    std::cerr << "dx-mkexample: " << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
