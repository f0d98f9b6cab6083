/* A stand-in for libdxfilter, for the command-line tests: it reads the first
 * byte of the document through the host file and then, at the first read,
 * crashes when that byte is 'X', stalls when it is 'S', sends 300000
 * characters and then stalls when it is 'P', takes a second before it goes
 * on when it is 'W', sends the host's answer to option 112 as decimal digits
 * when it is 'B', sends its process id as decimal digits when it is 'I' (so
 * that a test sees which process converted a document), and ends the
 * document.  Like the filter, it asks for
 * option 112 when it sets up the stream. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dxfilter/dxfilter.h"
#include "dxfilter/dxhost.h"

typedef struct Fake {
  HostFile *file;
  void *user1, *user2;
  SoBreakFn soBreak;
  SoSectionFn soSection;
  SoCharFn soChar;
  int first;
  char buffer[16];  /* option 112's answer at VwLocalUp, as decimal digits */
} Fake;

static DxProc *AllocProc(void) { return (DxProc *)calloc(1, sizeof(Fake)); }
static void FreeProc(DxProc *p) { free(p); }
static void SetUser(void *u1, void *u2, DxProc *p) {
  ((Fake *)p)->user1 = u1;
  ((Fake *)p)->user2 = u2;
}
static void SetSoRtn(uint16_t id, DxRoutine r, DxProc *p) {
  if (id == SO_BREAK_ID) ((Fake *)p)->soBreak = (SoBreakFn)r;
  if (id == SO_SECTION_ID) ((Fake *)p)->soSection = (SoSectionFn)r;
  if (id == SO_CHAR_ID) ((Fake *)p)->soChar = (SoCharFn)r;
}
static void GetData(void *buffer, DxProc *p) { memset(buffer, 0, DX_SAVE_BLOCK_SIZE); }
static void SetData(const void *buffer, DxProc *p) {}
static void LocalUp(HostFile *f, DxStream **s, DxProc *p) {
  uint32_t answer[4] = {0}, size = sizeof answer;
  Fake *fake = (Fake *)p;
  if (UTGetGlobalOption(DX_OPTION_BUFFER_KB, answer, &size) != 0) strcpy(fake->buffer, "none");
  else snprintf(fake->buffer, sizeof fake->buffer, "%u", (unsigned)answer[0]);
  fake->file = f;
  *s = (DxStream *)p;
}
static void LocalDown(DxStream *s, HostFile **f) { *f = ((Fake *)s)->file; }
static int32_t StreamOpen(DxStream *s, void *a, void *b, void *info, DxProc *p) {
  Fake *fake = (Fake *)p;
  unsigned char byte = 0;
  uint32_t got = 0;
  if (fake->file->read(fake->file, &byte, 1, &got) != 0 || got == 0) return -1;
  fake->first = byte;
  strcpy((char *)info + DX_FILEINFO_NAME, "Fake");
  return 0;
}
static int32_t StreamSection(DxStream *s, DxProc *p) {
  Fake *fake = (Fake *)p;
  if (fake->soSection) fake->soSection(0, 0, 0, fake->user1, fake->user2);
  return 0;
}
static int32_t StreamRead(DxStream *s, DxProc *p) {
  Fake *fake = (Fake *)p;
  if (fake->first == 'X') {
    signal(SIGSEGV, SIG_DFL);  /* die by the signal, whoever else handles it */
    raise(SIGSEGV);
  }
  if (fake->first == 'P')
    for (int i = 0; i < 300000; ++i) fake->soChar('p', fake->user1, fake->user2);
  if (fake->first == 'S' || fake->first == 'P')
    for (;;) pause();
  if (fake->first == 'W') sleep(1);
  if (fake->first == 'B') {
    for (const char *d = fake->buffer; *d; ++d) fake->soChar((unsigned char)*d, fake->user1, fake->user2);
  }
  if (fake->first == 'I') {
    char pid[16];
    snprintf(pid, sizeof pid, "%ld", (long)getpid());
    for (const char *d = pid; *d; ++d) fake->soChar((unsigned char)*d, fake->user1, fake->user2);
  }
  if (fake->soBreak) fake->soBreak(SO_BREAK_DOCUMENT, 0, fake->user1, fake->user2);
  return 0;
}
static int32_t StreamTell(DxStream *s, int32_t *pos) {
  *pos = 0;
  return 0;
}
static int32_t StreamSeek(DxStream *s, const int32_t *pos) { return 0; }
static void StreamClose(void) {}

__attribute__((visibility("default"))) void VwGetRtns(DxRoutine *t, uint16_t version) {
  t[VW_RTN_STREAM_OPEN] = (DxRoutine)StreamOpen;
  t[VW_RTN_STREAM_SECTION] = (DxRoutine)StreamSection;
  t[VW_RTN_STREAM_READ] = (DxRoutine)StreamRead;
  t[VW_RTN_STREAM_TELL] = (DxRoutine)StreamTell;
  t[VW_RTN_STREAM_SEEK] = (DxRoutine)StreamSeek;
  t[VW_RTN_GET_DATA] = (DxRoutine)GetData;
  t[VW_RTN_SET_DATA] = (DxRoutine)SetData;
  t[VW_RTN_LOCAL_UP] = (DxRoutine)LocalUp;
  t[VW_RTN_LOCAL_DOWN] = (DxRoutine)LocalDown;
  t[VW_RTN_ALLOC_PROC] = (DxRoutine)AllocProc;
  t[VW_RTN_FREE_PROC] = (DxRoutine)FreeProc;
  t[VW_RTN_SET_USER] = (DxRoutine)SetUser;
  t[VW_RTN_SET_SO_RTN] = (DxRoutine)SetSoRtn;
  t[VW_RTN_STREAM_CLOSE] = (DxRoutine)StreamClose;
}
