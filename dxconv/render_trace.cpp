// --to trace: one line per output call, the format of the golden files.

#include "dxconv/output_buffer.h"
#include "dxconv/renderer.h"

namespace dxconv {
namespace {

class TraceRenderer : public Renderer {
 public:
  explicit TraceRenderer(std::FILE *out) : out_(out) {}
  void Put(const Call &call) override {
    out_.Append(TraceLine(call));
    out_.Append('\n');
  }
  void End() override { out_.Flush(); }
  // Every call is a line of its own: nothing carries over.
  void Prime(const PageState &) override {}

 private:
  OutputBuffer out_;
};

}  // namespace

std::unique_ptr<Renderer> MakeTraceRenderer(std::FILE *out) { return std::make_unique<TraceRenderer>(out); }

}  // namespace dxconv
