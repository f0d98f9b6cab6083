#include "dxconv/session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "dxconv/error.h"
#include "dxconv/filter_library.h"
#include "dxconv/document_input.h"
#include "dxconv/layout.h"
#include "dxconv/stream_setup.h"

namespace dxconv {
namespace {

template <typename Fn>
DxRoutine Routine(Fn fn) {
  return reinterpret_cast<DxRoutine>(fn);
}

// Whoever receives the calls of one record; user1 of the record points here.
class CallSink {
 public:
  virtual ~CallSink() = default;
  // The answer matters only for SoBreak: 1 stops VwStreamRead.
  virtual int32_t Receive(const Call &call) = 0;
  // The SoChar routine the record is given.  The default passes each
  // character to Receive; a sink that sees whole documents has one of its
  // own, since characters are nearly all of the calls.
  virtual DxRoutine CharRoutine();
};

CallSink *SinkOf(void *user1) { return static_cast<CallSink *>(user1); }

// The output routines.  Nothing may unwind through the filter's frames, so
// the sinks never throw (DocumentRouter keeps a failure until the read
// returns).
void OnChar(uint32_t ch, void *u1, void *) { SinkOf(u1)->Receive(CharCall(ch)); }
void OnSpecial(int32_t code, void *u1, void *) { SinkOf(u1)->Receive(SpecialCall(code)); }
void OnPitch(uint32_t value, void *u1, void *) { SinkOf(u1)->Receive(PitchCall(value)); }
void OnTabStop(const DxTabStop *t, void *u1, void *) {
  SinkOf(u1)->Receive(TabStopCall(t->type, t->alignChar, t->fillChar, t->position));
}
int32_t OnBreak(int32_t type, int32_t zero, void *u1, void *) {
  return SinkOf(u1)->Receive(Call{CallKind::kBreak, type, zero});
}
void OnSection(int32_t a, int32_t b, int32_t c, void *u1, void *) {
  SinkOf(u1)->Receive(Call{CallKind::kSection, a, b, c});
}
void OnSpacing(int32_t kind, uint32_t twips, int32_t a, int32_t b, void *u1, void *) {
  SinkOf(u1)->Receive(Call{CallKind::kSpacing, kind, int32_t(twips), a, b});
}
void OnCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *u1, void *) {
  SinkOf(u1)->Receive(CommandCall(command, a, b, c));
}

DxRoutine CallSink::CharRoutine() { return Routine(OnChar); }

// One DxProc and its DxStream over a host file, set up as the filter expects
// and torn down in the reverse order.
class Record {
 public:
  Record(const FilterEntries &vw, OpenHostFile &file, CallSink &sink, uint32_t bufferKb) : vw_(vw) {
    proc_ = vw.allocProc();
    if (!proc_) throw Failure("the filter could not allocate a document record");
    LocalUpWithBuffer(vw, file.host(), &stream_, proc_, bufferKb);
    if (!stream_) {
      vw.freeProc(proc_);
      throw Failure("the filter could not set up its input stream");
    }
    vw.setUser(&sink, nullptr, proc_);
    vw.setSoRtn(SO_CHAR_ID, sink.CharRoutine(), proc_);
    vw.setSoRtn(SO_SPECIAL_ID, Routine(OnSpecial), proc_);
    vw.setSoRtn(SO_PITCH_ID, Routine(OnPitch), proc_);
    vw.setSoRtn(SO_TABSTOP_ID, Routine(OnTabStop), proc_);
    vw.setSoRtn(SO_BREAK_ID, Routine(OnBreak), proc_);
    vw.setSoRtn(SO_SECTION_ID, Routine(OnSection), proc_);
    vw.setSoRtn(SO_SPACING_ID, Routine(OnSpacing), proc_);
    vw.setSoRtn(SO_COMMAND_ID, Routine(OnCommand), proc_);
  }
  ~Record() {
    vw_.streamClose();
    HostFile *back = nullptr;
    vw_.localDown(stream_, &back);
    vw_.freeProc(proc_);
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  // The variant name; throws when the file has no first byte.
  std::string Open(const DocumentInput &input) {
    DxFileInfo info{};
    if (vw_.streamOpen(stream_, nullptr, nullptr, &info, proc_) != 0)
      throw Failure(input.size() == 0 ? "empty file" : "cannot read the first byte");
    info.name[sizeof info.name - 1] = '\0';
    return info.name;
  }
  void Section() { vw_.streamSection(stream_, proc_); }
  void Read() { vw_.streamRead(stream_, proc_); }

  using SaveBlock = std::array<unsigned char, DX_SAVE_BLOCK_SIZE>;
  int32_t Tell() {
    int32_t position = 0;
    vw_.streamTell(stream_, &position);
    return position;
  }
  SaveBlock Save() {
    SaveBlock block{};
    vw_.getData(block.data(), proc_);
    return block;
  }
  void Restore(int32_t position, const SaveBlock &block) {
    if (vw_.streamSeek(stream_, &position) != 0) throw Failure("cannot seek back to a stop position");
    vw_.setData(block.data(), proc_);
  }

 private:
  const FilterEntries &vw_;
  DxProc *proc_ = nullptr;
  DxStream *stream_ = nullptr;
};

class Recorder : public CallSink {
 public:
  int32_t Receive(const Call &call) override {
    calls.push_back(call);
    return 0;
  }
  std::vector<Call> calls;
};

// What a resumed read restates before it reads on: the file cut at the stop
// position gives the filter nothing to read on, so the calls it makes there,
// before its end-of-document break, are the prologue and nothing else.
std::vector<Call> MeasurePrologue(const FilterEntries &vw, const DocumentInput &input, int32_t position,
                                  const Record::SaveBlock &block, uint32_t bufferKb) {
  const auto cut = input.Open(position);
  Recorder recorder;
  {
    Record record(vw, *cut, recorder, bufferKb);
    record.Open(input);
    record.Restore(position, block);
    record.Read();
  }
  auto &calls = recorder.calls;
  const auto content = std::find_if(calls.begin(), calls.end(), [](const Call &c) { return c.IsContent(); });
  calls.erase(content, calls.end());
  return calls;
}

// Settings a prologue call belongs to; one attribute is one setting.
enum class Setting : uint8_t { kNone, kSpacing, kAlignment, kIndents, kTabs, kAttribute };
struct SettingKey {
  Setting setting = Setting::kNone;
  uint8_t attribute = 0;
  bool operator==(const SettingKey &) const = default;
};

SettingKey KeyOf(const Call &c) {
  if (c.kind == CallKind::kSpacing) return {Setting::kSpacing};
  if (c.kind == CallKind::kTabStop) return {Setting::kTabs};
  if (c.kind != CallKind::kCommand) return {};
  switch (c.a) {
    case SO_CMD_ALIGNMENT: return {Setting::kAlignment};
    case SO_CMD_INDENTS: return {Setting::kIndents};
    case SO_CMD_TABS_BEGIN:
    case SO_CMD_TABS_END: return {Setting::kTabs};
    case SO_CMD_ATTRIBUTE: return {Setting::kAttribute, AttributeBit(c.b)};
    default: return {};
  }
}

bool Differs(const SettingKey &key, const Layout &a, const Layout &b) {
  switch (key.setting) {
    case Setting::kSpacing: return a.spacing != b.spacing;
    case Setting::kAlignment: return a.alignment != b.alignment;
    case Setting::kIndents: return !(a.indents == b.indents);
    case Setting::kTabs: return a.tabs != b.tabs;
    case Setting::kAttribute: return (a.attributes & key.attribute) != (b.attributes & key.attribute);
    case Setting::kNone: return false;
  }
  return false;
}

// Receives the document's calls, takes out what a resume restates, answers
// the stop policy and hands the rest to the renderer.
class DocumentRouter final : public CallSink {
 public:
  DocumentRouter(Renderer &renderer, uint32_t stopEvery) : renderer_(renderer), stopEvery_(stopEvery) {}

  int32_t Receive(const Call &call) override {
    PassRun();
    if (failure_) return 1;
    try {
      if (inPrologue_) {
        if (matched_ < expected_.size() && call == expected_[matched_]) {
          held_.push_back(call);
          if (++matched_ == expected_.size()) ClosePrologue();
          return 0;
        }
        ClosePrologue();
      }
      if (!pending_.empty()) FlushPending(call);
      return Pass(call);
    } catch (...) {
      failure_ = std::current_exception();
      Reroute();
      return 1;
    }
  }

  DxRoutine CharRoutine() override { return Routine(OnDocumentChar); }

  void BeginResume(std::vector<Call> prologue) {
    stopped_ = false;
    expected_ = std::move(prologue);
    matched_ = 0;
    held_.clear();
    inPrologue_ = true;
    Reroute();
    if (expected_.empty()) ClosePrologue();
  }

  void Finish() {
    if (inPrologue_) ClosePrologue();
    FlushPending(BreakCall(SO_BREAK_DOCUMENT));
  }
  // After each VwStreamRead: what it sent is all with the renderer, or its
  // failure is thrown.
  void EndRead() {
    PassRun();
    if (failure_) std::rethrow_exception(failure_);
  }
  bool ended() const { return ended_; }
  bool stopped() const { return stopped_; }

 private:
  // Outside a resume's prologue, with no settings waiting, a character joins
  // the run that goes to the renderer in one piece before the next other
  // call: Pass would do nothing else with it, since it changes no layout and
  // is no break.  The ways off that path are out of line, so that it needs
  // no stack frame.
  static void OnDocumentChar(uint32_t ch, void *u1, void *) {
    DocumentRouter *self = static_cast<DocumentRouter *>(SinkOf(u1));
    if (!self->charsDirect_) return self->ReceiveChar(ch);
    self->run_[self->runLength_++] = ch;
    if (self->runLength_ == self->run_.size()) self->PassRun();
  }

  [[gnu::noinline]] void ReceiveChar(uint32_t ch) { Receive(CharCall(ch)); }

  [[gnu::noinline]] void PassRun() {
    if (runLength_ == 0) return;
    const std::span<const uint32_t> codes(run_.data(), runLength_);
    runLength_ = 0;
    try {
      renderer_.PutText(codes);
    } catch (...) {
      failure_ = std::current_exception();
      Reroute();
    }
  }

  // Whatever changes one of the three conditions of the direct route for
  // characters calls this.
  void Reroute() { charsDirect_ = !inPrologue_ && pending_.empty() && !failure_; }

  int32_t Pass(const Call &call) {
    tracker_.Apply(call);
    renderer_.Put(call);
    if (call.kind != CallKind::kBreak) return 0;
    if (call.a == SO_BREAK_DOCUMENT) {
      ended_ = true;
    } else if (call.a == SO_BREAK_PARAGRAPH && stopEvery_ && ++paragraphs_ % stopEvery_ == 0) {
      stopped_ = true;
      return 1;
    }
    return 0;
  }

  // The prologue's net effect: for each setting it changes, its last call
  // (for the tab stops, the whole last list) waits to be passed on.
  void ClosePrologue() {
    inPrologue_ = false;
    LayoutTracker after = tracker_;
    struct Last {
      SettingKey key;
      size_t first, last;
    };
    std::vector<Last> lasts;
    size_t listStart = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
      const Call &c = held_[i];
      after.Apply(c);
      const SettingKey key = KeyOf(c);
      if (key.setting == Setting::kNone) continue;
      if (c.IsCommand(SO_CMD_TABS_BEGIN)) listStart = i;
      if (key.setting == Setting::kTabs && !c.IsCommand(SO_CMD_TABS_END)) continue;
      const size_t first = key.setting == Setting::kTabs ? listStart : i;
      auto it = std::find_if(lasts.begin(), lasts.end(), [&](const Last &l) { return l.key == key; });
      if (it != lasts.end()) lasts.erase(it);
      lasts.push_back({key, first, i});
    }
    for (const Last &l : lasts) {
      if (!Differs(l.key, after.current(), tracker_.current())) continue;
      pending_.push_back({l.key, std::vector<Call>(held_.begin() + long(l.first), held_.begin() + long(l.last) + 1)});
    }
    held_.clear();
    Reroute();
  }

  // Passes on the waiting changes before the document's next call, except
  // where a straight read would not have made them:
  // - indents that the next call sets anew: a straight read puts a ruler's
  //   indents back only at a paragraph that has no indent marker of its
  //   own, while a resume restates them at once;
  // - anything at the end of the document, where nothing is left for it to
  //   apply to, but a centred line's alignment going back to left: a
  //   straight read sets that right after the line's break, the end of the
  //   document or not.
  void FlushPending(const Call &next) {
    auto pending = std::move(pending_);
    pending_.clear();
    Reroute();
    const bool end = next.kind == CallKind::kBreak && next.a == SO_BREAK_DOCUMENT;
    const SettingKey nextKey = KeyOf(next);
    for (const auto &p : pending) {
      if (p.key.setting == Setting::kIndents && p.key == nextKey) continue;
      if (end && !(p.key.setting == Setting::kAlignment && tracker_.current().alignment == kAlignCentre &&
                   p.calls.back().b == kAlignLeft))
        continue;
      for (const Call &c : p.calls) Pass(c);
    }
  }

  struct Pending {
    SettingKey key;
    std::vector<Call> calls;
  };

  Renderer &renderer_;
  const uint32_t stopEvery_;
  LayoutTracker tracker_;  // what the renderer has been told
  uint64_t paragraphs_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  bool inPrologue_ = false;
  std::vector<Call> expected_;
  size_t matched_ = 0;
  std::vector<Call> held_;
  std::vector<Pending> pending_;
  std::exception_ptr failure_;
  bool charsDirect_ = true;         // characters go into run_
  std::array<uint32_t, 512> run_;  // characters not yet passed on
  size_t runLength_ = 0;
};

class Ignore : public CallSink {
 public:
  int32_t Receive(const Call &) override { return 0; }
};

}  // namespace

std::string IdentifyDocument(const FilterLibrary &filter, const DocumentInput &input, uint32_t bufferKb) {
  const auto file = input.Open();
  Ignore ignore;
  Record record(filter.vw(), *file, ignore, bufferKb);
  return record.Open(input);
}

std::string IdentifyDocument(const FilterLibrary &filter, const std::filesystem::path &path) {
  return IdentifyDocument(filter, DocumentInput::File(path));
}

std::string ConvertDocument(const FilterLibrary &filter, const DocumentInput &input, Renderer &renderer,
                            const SessionOptions &options) {
  const FilterEntries &vw = filter.vw();
  DocumentRouter router(renderer, options.stopEvery);

  auto file = input.Open();
  auto record = std::make_unique<Record>(vw, *file, router, options.bufferKb);
  const std::string variant = record->Open(input);
  renderer.Begin({input.title(), variant});
  record->Section();
  record->Read();
  router.EndRead();

  while (!router.ended()) {
    // VwStreamRead returns only at a stop or at the end of the document.
    if (!router.stopped()) throw Failure("the filter returned before the end of the document");
    const int32_t position = record->Tell();
    const Record::SaveBlock block = record->Save();
    record.reset();
    file.reset();

    std::vector<Call> prologue = MeasurePrologue(vw, input, position, block, options.bufferKb);
    file = input.Open();
    record = std::make_unique<Record>(vw, *file, router, options.bufferKb);
    record->Open(input);
    record->Restore(position, block);
    router.BeginResume(std::move(prologue));
    record->Read();
    router.EndRead();
  }
  router.Finish();
  renderer.End();
  return variant;
}

std::string ConvertDocument(const FilterLibrary &filter, const std::filesystem::path &path, Renderer &renderer,
                            const SessionOptions &options) {
  return ConvertDocument(filter, DocumentInput::File(path), renderer, options);
}

}  // namespace dxconv
