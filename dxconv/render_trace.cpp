// --to trace: one line per output call, the format of the golden files.

#include "dxconv/renderer.h"

namespace dxconv {
namespace {

class TraceRenderer : public Renderer {
 public:
  explicit TraceRenderer(std::FILE *out) : out_(out) {}
  void Put(const Call &call) override {
    const std::string line = TraceLine(call);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
  }

 private:
  std::FILE *out_;
};

}  // namespace

std::unique_ptr<Renderer> MakeTraceRenderer(std::FILE *out) { return std::make_unique<TraceRenderer>(out); }

}  // namespace dxconv
