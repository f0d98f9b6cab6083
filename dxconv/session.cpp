#include "dxconv/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "dxconv/charset.h"
#include "dxconv/error.h"
#include "dxconv/document_input.h"
#include "dxconv/filter_library.h"
#include "dxconv/identify.h"
#include "dxconv/layout.h"
#include "dxconv/page_state.h"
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
  // The same for SoCommand, the most frequent of the other calls.
  virtual DxRoutine CommandRoutine();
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
DxRoutine CallSink::CommandRoutine() { return Routine(OnCommand); }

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
    vw.setSoRtn(SO_COMMAND_ID, sink.CommandRoutine(), proc_);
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

// The prologues measured so far, by what decides them.  A resumed read's
// restatement depends on the save block (the last ruler's place, the
// indents, margin and alignment it is re-read under, the attributes on) and
// the file, and on the position only as far as whether it is 0 or the
// start of the body (where nothing is re-read) or lies beyond; the block's
// recordLeft (bytes 4 and 5), the place within a DX 3.0 record, only
// completes the position and is put back after the ruler's re-read.  So
// stops under the same ruler and attributes share one measurement, and
// most stops need none.
class PrologueCache {
 public:
  static constexpr size_t kEntries = 8;

  const std::vector<Call> &Get(const FilterEntries &vw, const DocumentInput &input, int32_t position,
                               const Record::SaveBlock &block, uint32_t bufferKb) {
    Key key{block, position == 0 ? uint8_t(0) : position == DX_BODY_START ? uint8_t(1) : uint8_t(2)};
    key.block[kRecordLeft] = key.block[kRecordLeft + 1] = 0;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.key == key; });
    if (it == entries_.end()) {
      if (entries_.size() == kEntries) entries_.pop_back();
      entries_.insert(entries_.begin(), {key, MeasurePrologue(vw, input, position, block, bufferKb)});
    } else if (it != entries_.begin()) {
      std::rotate(entries_.begin(), it, it + 1);
    }
    return entries_.front().prologue;
  }

 private:
  static constexpr size_t kRecordLeft = 4;
  struct Key {
    Record::SaveBlock block;
    uint8_t start;  // the position: 0, the body start (1) or beyond (2)
    bool operator==(const Key &) const = default;
  };
  struct Entry {
    Key key;
    std::vector<Call> prologue;
  };
  std::vector<Entry> entries_;
};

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
  DocumentRouter(Renderer &renderer, uint32_t stopEvery)
      : renderer_(renderer), stopEvery_(stopEvery), forms_(renderer.TextForms()), ignored_(renderer.IgnoredKinds()) {
    for (uint32_t code = 0; code < slots_.size(); ++code) {
      Slot &slot = slots_[code];
      if (!forms_) {
        // Without forms of its own the renderer takes runs of codes.
        std::memcpy(slot.bytes, &code, sizeof code);
        slot.size = sizeof code;
      } else if ((*forms_)[code].size > 0) {
        (*forms_)[code].CopyTo(slot.bytes);
        slot.size = (*forms_)[code].size;
      } else {
        slot.size = kNoForm;
      }
    }
    Reroute();
  }

  int32_t Receive(const Call &call) override {
    // A call the renderer ignores changes nothing a straight read keeps:
    // the text goes on in the room already lent.
    if (skipped_ & KindBit(call.kind)) return 0;
    // In a straight read a paragraph break is only its bytes, so they go
    // into the room lent, which stays lent.
    if (breaksInText_ && textBegin_ && call.kind == CallKind::kBreak && call.a == SO_BREAK_PARAGRAPH) {
      cursor_ = renderer_.ParagraphBreakInText(cursor_);
      ++paragraphs_;
      // The routine copies a whole slot: with less room than that left,
      // the room goes back.
      if (uintptr_t(cursor_) > limit_) CloseText();
      return 0;
    }
    CloseText();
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
      if (!heldRuler_.empty() && (call.kind == CallKind::kBreak || KeyOf(call).setting == Setting::kIndents))
        PassHeldRuler(call);
      return Pass(call);
    } catch (...) {
      failure_ = std::current_exception();
      Reroute();
      return 1;
    }
  }

  DxRoutine CharRoutine() override { return Routine(OnDocumentChar); }
  DxRoutine CommandRoutine() override { return Routine(OnDocumentCommand); }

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
    CloseText();
    if (failure_) std::rethrow_exception(failure_);
  }
  bool ended() const { return ended_; }
  bool stopped() const { return stopped_; }

  // A read that begins at a saved point: the paragraphs before it are
  // counted as read, the layout in force there as told, and the plan decides
  // the stops.
  void Follow(ReadPlan &plan, const SavedPoint *start) {
    plan_ = &plan;
    Reroute();
    if (!start) return;
    paragraphs_ = start->paragraph - 1;
    for (const Call &c : LayoutCalls(start->page.layout)) tracker_.Apply(c);
  }
  uint64_t paragraphs() const { return paragraphs_; }

 private:
  // What the character routine copies for a code: its form and how many of
  // its bytes count.  A size of kNoForm never fits, so that code takes the
  // way through Put.
  struct Slot {
    char bytes[CodeBytes::kRoom];
    uintptr_t size;
  };
  static constexpr uintptr_t kNoForm = uintptr_t(1) << 48;

  // Outside a resume's prologue, with no settings waiting, a character is
  // its form copied to the text cursor, in room the renderer has lent (or,
  // for a renderer without forms, in run_).  Pass would do nothing else
  // with it, since it changes no layout and is no break.  Every other case
  // (no room lent, the room used up, a code without a form, the prologue)
  // finds the limit passed and goes out of line, so that this path needs
  // no stack frame: the cursor always has a whole slot of room, the
  // scratch slot when nothing is lent.  Aligned to 64 bytes, so that its
  // path to the return (60 bytes) lies in one 64-byte block of code: on
  // AMD Zen 3 a path across two blocks costs 0.3 ns more a character, 8%
  // of the whole of `dxconv -t text`.  The order of the members it reads
  // matters as much: moving them to the start of the object made every
  // character 1.2 ns slower there.
  [[gnu::aligned(64)]] static void OnDocumentChar(uint32_t ch, void *u1, void *) {
    DocumentRouter *self = static_cast<DocumentRouter *>(SinkOf(u1));
    if (ch < self->slots_.size()) [[likely]] {
      const Slot &slot = self->slots_[ch];
      char *at = self->cursor_;
      std::memcpy(at, slot.bytes, sizeof slot.bytes);
      const uintptr_t end = uintptr_t(at) + slot.size;
      if (end <= self->limit_) [[likely]] {
        self->cursor_ = reinterpret_cast<char *>(end);
        return;
      }
    }
    ReceiveChar(ch, u1);
  }

  // Attribute codes are one call in a hundred of plain text, and most
  // renderers of text ignore them.
  static void OnDocumentCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *u1, void *) {
    DocumentRouter *self = static_cast<DocumentRouter *>(SinkOf(u1));
    if (self->skipped_ & KindBit(CallKind::kCommand)) return;
    self->Receive(CommandCall(command, a, b, c));
  }

  // Takes the routine's own arguments, so that the way there is one jump.
  [[gnu::noinline]] static void ReceiveChar(uint32_t ch, void *u1) {
    static_cast<DocumentRouter *>(SinkOf(u1))->ReceiveCharOutOfLine(ch);
  }
  void ReceiveCharOutOfLine(uint32_t ch) {
    if (!charsDirect_) {
      Receive(CharCall(ch));
      return;
    }
    CloseText();
    try {
      // Most characters that come this way are the first after another
      // call: with fresh room lent, the form goes there as the routine
      // would have put it, without Put.
      if (!failure_ && ch < slots_.size()) {
        OpenText();
        const Slot &slot = slots_[ch];
        if (textBegin_ && uintptr_t(cursor_) + slot.size <= limit_) {
          std::memcpy(cursor_, slot.bytes, sizeof slot.bytes);
          cursor_ += slot.size;
          return;
        }
        CloseText();
      }
      renderer_.Put(CharCall(ch));
      OpenText();
    } catch (...) {
      failure_ = std::current_exception();
      Reroute();
    }
  }

  // Lends the character routine room for the next characters.
  void OpenText() {
    std::span<char> room;
    if (!forms_)
      room = {reinterpret_cast<char *>(run_.data()), sizeof run_};
    else
      room = renderer_.OpenText();
    if (room.size() < sizeof(Slot::bytes)) return;
    textBegin_ = room.data();
    cursor_ = room.data();
    limit_ = uintptr_t(room.data() + room.size() - sizeof(Slot::bytes));
  }

  // Takes the room back: the renderer keeps what was copied there.
  void CloseText() {
    if (!textBegin_) return;
    char *const begin = textBegin_, *const end = cursor_;
    textBegin_ = nullptr;
    cursor_ = scratch_;
    limit_ = 0;
    try {
      if (forms_)
        renderer_.CloseText(end);
      else
        renderer_.PutText({run_.data(), size_t(end - begin) / sizeof(uint32_t)});
    } catch (...) {
      failure_ = std::current_exception();
      Reroute();
    }
  }

  // Whatever changes a condition of the direct routes (for characters,
  // ignored calls and breaks) calls this: the prologue, the settings
  // waiting, a failure, the ruler held, the plan.
  void Reroute() {
    charsDirect_ = !inPrologue_ && pending_.empty() && !failure_;
    const bool nothingHeld = charsDirect_ && heldRuler_.empty();
    // Skipped calls are not tracked either: the tracker only decides which
    // restated settings reach the renderer, which ignores these.
    skipped_ = nothingHeld ? ignored_ : 0;
    breaksInText_ = nothingHeld && !stopEvery_ && !plan_ && renderer_.WritesBreaksInText();
  }

  int32_t Pass(const Call &call) {
    // What the renderer has been told matters only to a resume, and a read
    // that never stops never resumes.
    if (stopEvery_ || plan_) tracker_.Apply(call);
    renderer_.Put(call);
    if (call.kind != CallKind::kBreak) return 0;
    if (call.a == SO_BREAK_DOCUMENT) {
      ended_ = true;
    } else if (call.a == SO_BREAK_PARAGRAPH) {
      ++paragraphs_;
      if (plan_ ? plan_->StopAfter(paragraphs_) : stopEvery_ && paragraphs_ % stopEvery_ == 0) {
        stopped_ = true;
        return 1;
      }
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
    bool indents = false;
    for (const Last &l : lasts) {
      if (!Differs(l.key, after.current(), tracker_.current())) continue;
      if (l.key.setting == Setting::kIndents) {
        indents = true;
        continue;
      }
      pending_.push_back({l.key, std::vector<Call>(held_.begin() + long(l.first), held_.begin() + long(l.last) + 1)});
    }
    // Restated indents that differ from those in force are an indent
    // marker's being undone.  A straight read undoes them by reading the
    // ruler again just before the break of a later paragraph, so the ruler
    // as restated waits for the next break (PassHeldRuler), but for what
    // goes on at once.
    heldRuler_.clear();
    if (indents) {
      for (const Call &c : held_) {
        const SettingKey key = KeyOf(c);
        const bool ruler = key.setting == Setting::kSpacing || key.setting == Setting::kAlignment ||
                           key.setting == Setting::kTabs || key.setting == Setting::kIndents;
        const bool atOnce =
            std::any_of(pending_.begin(), pending_.end(), [&](const Pending &p) { return p.key == key; });
        if (ruler && !atOnce) heldRuler_.push_back(c);
      }
    }
    held_.clear();
    Reroute();
  }

  // Passes on the waiting changes before the document's next call, except
  // anything at the end of the document, where nothing is left for it to
  // apply to, but a centred line's alignment going back to left: a straight
  // read sets that right after the line's break, the end of the document or
  // not.
  void FlushPending(const Call &next) {
    auto pending = std::move(pending_);
    pending_.clear();
    Reroute();
    const bool end = next.kind == CallKind::kBreak && next.a == SO_BREAK_DOCUMENT;
    for (const auto &p : pending) {
      if (end && !(p.key.setting == Setting::kAlignment && tracker_.current().alignment == kAlignCentre &&
                   p.calls.back().b == kAlignLeft))
        continue;
      for (const Call &c : p.calls) Pass(c);
    }
  }

  // The ruler held since the resume goes just before the next paragraph
  // break, where a straight read reads it again.  Indents of the document's
  // own that come first (an indent marker's for the paragraph, a new ruler)
  // stand instead, as they do in a straight read; and a last paragraph that
  // the end of the document ends keeps the marker's indents.
  void PassHeldRuler(const Call &next) {
    auto held = std::move(heldRuler_);
    heldRuler_.clear();
    Reroute();
    if (next.kind == CallKind::kBreak && next.a == SO_BREAK_PARAGRAPH)
      for (const Call &c : held) Pass(c);
  }

  struct Pending {
    SettingKey key;
    std::vector<Call> calls;
  };

  Renderer &renderer_;
  const uint32_t stopEvery_;
  ReadPlan *plan_ = nullptr;
  LayoutTracker tracker_;  // what the renderer has been told, in a read that may stop
  uint64_t paragraphs_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  bool inPrologue_ = false;
  std::vector<Call> expected_;
  size_t matched_ = 0;
  std::vector<Call> held_;
  std::vector<Pending> pending_;
  std::vector<Call> heldRuler_;  // a restated ruler waiting for the next paragraph break
  std::exception_ptr failure_;
  bool charsDirect_ = true;  // characters may go to the text cursor
  const std::array<CodeBytes, 256> *const forms_;
  // The character routine's state: where the next character goes, how far
  // the room lent reaches (less one slot), and where it began (null: none
  // lent).
  char *cursor_ = scratch_;
  uintptr_t limit_ = 0;
  char *textBegin_ = nullptr;
  char scratch_[sizeof(Slot::bytes)];
  std::array<Slot, 256> slots_;
  std::array<uint32_t, 512> run_;  // characters for a renderer without forms
  // Last, so that the character routine's members keep their places.
  const uint32_t ignored_;  // the kinds of call the renderer ignores
  uint32_t skipped_ = 0;    // those not handed over now
  bool breaksInText_ = false;  // paragraph breaks may go into the room lent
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
  PrologueCache prologues;

  auto file = input.Open();
  auto record = std::make_unique<Record>(vw, *file, router, options.bufferKb);
  const std::string variant = record->Open(input);
  // A file name may be any bytes; what renderers are given as a title is
  // printable.
  DocumentInfo info{PrintableUtf8(input.title()), variant, input.source(), std::nullopt};
  if (renderer.WantsDetection()) info.detection = Detect(input);
  renderer.Begin(info);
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

    std::vector<Call> prologue = prologues.Get(vw, input, position, block, options.bufferKb);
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

bool ReadDocument(const FilterLibrary &filter, const std::filesystem::path &path, Renderer &renderer,
                  const SavedPoint *start, ReadPlan &plan) {
  const FilterEntries &vw = filter.vw();
  const DocumentInput input = DocumentInput::File(path);
  DocumentRouter router(renderer, 0);
  router.Follow(plan, start);

  auto file = input.Open();
  auto record = std::make_unique<Record>(vw, *file, router, 0);
  const std::string variant = record->Open(input);
  struct RecordHere final : ReadPlan::Here {
    std::unique_ptr<Record> *record;
    int32_t position() override { return (*record)->Tell(); }
    SaveBlock block() override { return (*record)->Save(); }
  } here;
  here.record = &record;
  plan.here_ = &here;
  struct Forget {
    ReadPlan &plan;
    ~Forget() { plan.here_ = nullptr; }
  } forget{plan};
  renderer.Begin({PrintableUtf8(path.filename().string()), variant, path.string(), std::nullopt});
  PrologueCache prologues;
  const auto resume = [&](int32_t position, const Record::SaveBlock &block) {
    record.reset();
    file.reset();
    const std::vector<Call> &prologue = prologues.Get(vw, input, position, block, 0);
    file = input.Open();
    record = std::make_unique<Record>(vw, *file, router, 0);
    record->Open(input);
    record->Restore(position, block);
    router.BeginResume(prologue);
    record->Read();
    router.EndRead();
  };
  if (start) {
    resume(start->position, start->block);
  } else {
    record->Section();
    record->Read();
    router.EndRead();
  }
  while (!router.ended()) {
    if (!router.stopped()) throw Failure("the filter returned before the end of the document");
    const SavedPoint *next = plan.ResumeAt(router.paragraphs(), record->Tell(), record->Save());
    if (!next) return false;
    resume(next->position, next->block);
  }
  router.Finish();
  return true;
}

}  // namespace dxconv
