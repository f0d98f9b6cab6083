/* Output routines that only count.  Kept in C and in their own object so the
 * compiler of the caller can neither inline nor see through them. */

#include "sink.h"

/* Each routine treats user1 as a DxBenchCounts and raises one counter in it, so user1 must point
   at a live block. Only DxBenchBreak also reads a setting from the block and hands an answer back
   to its caller. */
void DxBenchChar(uint32_t ch, void *user1, void *user2) {
  (void)ch;
  (void)user2;
  ((DxBenchCounts *)user1)->chars++;
}

void DxBenchSpecial(int32_t code, void *user1, void *user2) {
  (void)code;
  (void)user2;
  ((DxBenchCounts *)user1)->specials++;
}

void DxBenchPitch(uint32_t value, void *user1, void *user2) {
  (void)value;
  (void)user2;
  ((DxBenchCounts *)user1)->other++;
}

void DxBenchTabStop(const DxTabStop *stop, void *user1, void *user2) {
  (void)stop;
  (void)user2;
  ((DxBenchCounts *)user1)->tabStops++;
}

int32_t DxBenchBreak(int32_t type, int32_t zero, void *user1, void *user2) {
  DxBenchCounts *c = (DxBenchCounts *)user1;
  (void)zero;
  (void)user2;
  /* Every type but the paragraph break lands in ends, and the answer is then 0 even with
     stopAtBreak set. */
  if (type != SO_BREAK_PARAGRAPH) {
    c->ends++;
    return 0;
  }
  c->breaks++;
  /* The field is returned as it stands and never reset, so with 1 in it three paragraph ends leave
     breaks at 3 and answer 1 each time. */
  return c->stopAtBreak;
}

void DxBenchSection(int32_t a, int32_t b, int32_t c, void *user1, void *user2) {
  (void)a;
  (void)b;
  (void)c;
  (void)user2;
  ((DxBenchCounts *)user1)->other++;
}

/* Adds to the same counter as DxBenchPitch and DxBenchSection: one call of each leaves other at 3,
   with no trace of which came. */
void DxBenchSpacing(int32_t kind, uint32_t twips, int32_t a, int32_t b, void *user1,
                    void *user2) {
  (void)kind;
  (void)twips;
  (void)a;
  (void)b;
  (void)user2;
  ((DxBenchCounts *)user1)->other++;
}

void DxBenchCommand(int32_t command, int32_t a, int32_t b, int32_t c, void *user1, void *user2) {
  (void)command;
  (void)a;
  (void)b;
  (void)c;
  (void)user2;
  ((DxBenchCounts *)user1)->commands++;
}
