/*
 * dxfilter: the public interface of the DEC DX document filter.
 *
 * A host loads libdxfilter.so, asks VwGetRtns for the table of entry points,
 * and drives one document at a time through a DxProc (the per-document
 * record) and a DxStream (the buffered stream over the host's HostFile).
 * Content comes back through the eight output routines the host registers
 * with VwSetSoRtn.  Everything here is plain C and matches the library's
 * binary interface byte for byte; the filter is built from these very
 * definitions.
 */
#ifndef DXFILTER_DXFILTER_H
#define DXFILTER_DXFILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DX_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define DX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---------------------------------------------------------------- sizes */

enum {
  DX_PROC_SIZE = 1680,          /* bytes of a DxProc */
  DX_SAVE_BLOCK_SIZE = 452,     /* bytes 0..451 of a DxProc: the resumable state */
  DX_ROUTINES_OFFSET = 464,     /* byte offset of output-routine slot 0 in a DxProc */
  DX_ROUTINE_SLOTS = 148,       /* output-routine slots in a DxProc */
  DX_INIT_SIZE = 296,           /* bytes of the exported DxInit table */
  DX_OVERLAY_ID_SIZE = 360,     /* bytes of the exported VwDxOverlayId table */
  DX_RTNS_SLOTS = 36,           /* pointer slots of a VwRtns table */
  DX_BODY_START = 118           /* file position where every DX body begins */
};

/* --------------------------------------------------------- opaque records */

typedef struct DxProc DxProc;     /* per-document record, allocated by VwAllocProc */
typedef struct DxStream DxStream; /* buffered input stream, made by VwLocalUp */
typedef struct HostFile HostFile; /* the host's file object, below */

/* A routine address of no particular type, as the tables store it. */
typedef void (*DxRoutine)(void);

/* ----------------------------------------------------------- entry table */

/* Slots of the VwRtns table that VwGetRtns fills (slot n at byte 8n). */
enum {
  VW_RTN_STREAM_OPEN = 0,
  VW_RTN_STREAM_SECTION = 1,
  VW_RTN_STREAM_READ = 2,
  VW_RTN_STREAM_TELL = 3,
  VW_RTN_STREAM_SEEK = 4,
  VW_RTN_GET_INFO = 5,
  VW_RTN_GET_DATA = 6,
  VW_RTN_SET_DATA = 7,
  VW_RTN_LOCAL_UP = 8,
  VW_RTN_LOCAL_DOWN = 9,
  VW_RTN_ALLOC_PROC = 10,
  VW_RTN_FREE_PROC = 11,
  VW_RTN_SET_USER = 12,
  VW_RTN_SET_SO_RTN = 13,
  VW_RTN_STREAM_CLOSE = 14,
  VW_RTN_STREAM_READ_RECORD = 17,
  VW_RTN_DO_SPECIAL = 18
};

/* Table versions at which VwGetRtns writes more slots. */
enum {
  VW_RTNS_VERSION_BASE = 1,      /* slots 0..17 */
  VW_RTNS_VERSION_SPECIAL = 19,  /* slot 18 */
  VW_RTNS_VERSION_CLEAR19 = 23,  /* slots 19..22 cleared */
  VW_RTNS_VERSION_CLEAR23 = 30   /* slots 23..33 cleared */
};

/* ------------------------------------------------------ information codes */

enum {
  VW_INFO_NONE = 0,
  VW_INFO_SAVE_SIZE = 1,       /* 16-bit 452 */
  VW_INFO_ROUTINES_OFFSET = 2, /* 16-bit 464 */
  VW_INFO_INIT_SIZE = 3,       /* 16-bit 296 */
  VW_INFO_VALUE_400 = 4,       /* 16-bit 400 */
  VW_INFO_VALUE_440 = 5,       /* 16-bit 440 */
  VW_INFO_VALUE_2 = 6,         /* 16-bit 2 */
  VW_INFO_VARIANT_IDS = 7,     /* two 16-bit identifiers, 1021 and 1077 */
  VW_INFO_BUILD_DATE = 8,      /* "Mmm dd yyyy" and NUL, 12 bytes */
  VW_INFO_BUILD_TIME = 9,      /* "hh:mm:ss" and NUL, 9 bytes */
  VW_INFO_ZERO_10 = 10,        /* 16-bit 0 */
  VW_INFO_ZERO_11 = 11,        /* 16-bit 0 */
  VW_INFO_MAGIC = 12,          /* 32-bit 0x12345678 */
  VW_INFO_ZERO_13 = 13,        /* 32-bit 0 */
  VW_INFO_LAST = 13            /* codes above this are not answered */
};

/* ------------------------------------------------------- output routines */

/* Routine IDs the host passes to VwSetSoRtn, and the DxProc slots they land in. */
enum {
  SO_CHAR_ID = 1,     SO_CHAR_SLOT = 0,
  SO_SPECIAL_ID = 2,  SO_SPECIAL_SLOT = 7,
  SO_PITCH_ID = 3,    SO_PITCH_SLOT = 8,
  SO_TABSTOP_ID = 4,  SO_TABSTOP_SLOT = 9,
  SO_BREAK_ID = 5,    SO_BREAK_SLOT = 10,
  SO_SECTION_ID = 18, SO_SECTION_SLOT = 23,
  SO_SPACING_ID = 33, SO_SPACING_SLOT = 45,
  SO_COMMAND_ID = 141, SO_COMMAND_SLOT = 142,
  SO_ROUTINE_ID_MAX = 148
};

/* SoSpecial codes. */
enum {
  SO_SPECIAL_TAB = 1,        /* indent marker outside joined text, or before indents */
  SO_SPECIAL_MARK = 3,       /* a mark with no visible form */
  SO_SPECIAL_LINE_MARK = 4,  /* |L outside a directive */
  SO_SPECIAL_PAGE = 6        /* |H followed by two spaces */
};

/* SoBreak types. */
enum { SO_BREAK_PARAGRAPH = 1, SO_BREAK_DOCUMENT = 2 };

/* SoCommand commands. */
enum {
  SO_CMD_ATTRIBUTE = 8,   /* attribute (2, 4, 10, 11), 1 on / 0 off, 0 */
  SO_CMD_ALIGNMENT = 12,  /* alignment 1, 3 or 4, 0, 0 */
  SO_CMD_INDENTS = 13,    /* left, right, first-line, in twips */
  SO_CMD_TABS_BEGIN = 21, /* 0, 0, 0 */
  SO_CMD_TABS_END = 23    /* 0, 0, 0 */
};

/* Character attributes named by SO_CMD_ATTRIBUTE. */
enum { SO_ATTR_2 = 2, SO_ATTR_4 = 4, SO_ATTR_10 = 10, SO_ATTR_11 = 11 };

/* One tab stop, valid only during the SoTabStop call that receives it. */
typedef struct DxTabStop {
  int32_t type;          /* 1, 2 or 4 */
  int32_t alignChar;     /* '.' for type 4, else 0 */
  int32_t fillChar;      /* ' ' */
  int32_t position;      /* twips */
} DxTabStop;
DX_STATIC_ASSERT(sizeof(DxTabStop) == 16, "DxTabStop is four 32-bit fields");

/* Every output routine ends with the two host words given to VwSetUser. */
typedef void (*SoCharFn)(uint32_t ch, void *user1, void *user2);
typedef void (*SoSpecialFn)(int32_t code, void *user1, void *user2);
typedef void (*SoPitchFn)(uint32_t value, void *user1, void *user2);
typedef void (*SoTabStopFn)(const DxTabStop *stop, void *user1, void *user2);
/* A result whose low 16 bits are 1, after type 1, stops VwStreamRead. */
typedef int32_t (*SoBreakFn)(int32_t type, int32_t zero, void *user1, void *user2);
typedef void (*SoSectionFn)(int32_t a, int32_t b, int32_t c, void *user1, void *user2);
typedef void (*SoSpacingFn)(int32_t kind, uint32_t twips, int32_t a, int32_t b,
                            void *user1, void *user2);
typedef void (*SoCommandFn)(int32_t command, int32_t a, int32_t b, int32_t c,
                            void *user1, void *user2);

/* ------------------------------------------------------------- host file */

/* The host's file object.  The filter uses the routine slots below; a host
 * embeds this record at the start of its own. */
typedef int32_t (*HostReadFn)(HostFile *f, void *buffer, uint32_t count, uint32_t *got);
typedef int32_t (*HostSeekFn)(HostFile *f, int32_t origin, int32_t position);
typedef int32_t (*HostTellFn)(HostFile *f, int32_t *position);
typedef int32_t (*HostInfoFn)(HostFile *f, int32_t code, int32_t arg);
typedef int32_t (*HostSeek64Fn)(HostFile *f, int32_t origin, int64_t position);
typedef int32_t (*HostTell64Fn)(HostFile *f, int64_t *position);

enum {
  HOST_FILE_READ_SLOT = 1,
  HOST_FILE_SEEK_SLOT = 3,
  HOST_FILE_TELL_SLOT = 4,
  HOST_FILE_INFO_SLOT = 5,
  HOST_FILE_SEEK64_SLOT = 7,
  HOST_FILE_TELL64_SLOT = 8,
  HOST_FILE_INFO_CODE_64BIT = 24 /* information query asked at every refill */
};

struct HostFile {
  DxRoutine unused0;
  HostReadFn read;      /* byte 8 */
  DxRoutine unused2;
  HostSeekFn seek;      /* byte 24 */
  HostTellFn tell;      /* byte 32 */
  HostInfoFn info;      /* byte 40; must be present */
  DxRoutine unused6;
  HostSeek64Fn seek64;  /* byte 56; may be null */
  HostTell64Fn tell64;  /* byte 64; may be null */
};
DX_STATIC_ASSERT(offsetof(HostFile, read) == 8, "HostFile read slot");
DX_STATIC_ASSERT(offsetof(HostFile, seek) == 24, "HostFile seek slot");
DX_STATIC_ASSERT(offsetof(HostFile, tell) == 32, "HostFile tell slot");
DX_STATIC_ASSERT(offsetof(HostFile, info) == 40, "HostFile info slot");
DX_STATIC_ASSERT(offsetof(HostFile, seek64) == 56, "HostFile seek64 slot");
DX_STATIC_ASSERT(offsetof(HostFile, tell64) == 64, "HostFile tell64 slot");

/* ------------------------------------------------------- file information */

/* The host's file-information record that VwStreamOpen fills.  The filter
 * writes the two words and the name and leaves every other byte alone. */
enum {
  DX_FILEINFO_WORD0 = 0,        /* 32-bit 120 */
  DX_FILEINFO_WORD1 = 4,        /* 32-bit 0x00010100 */
  DX_FILEINFO_NAME = 24,        /* variant name and its NUL */
  DX_FILEINFO_WORD0_VALUE = 120,
  DX_FILEINFO_WORD1_VALUE = 0x00010100,
  DX_FILEINFO_MIN_SIZE = 60     /* name offset plus the longest name entry (36) */
};

typedef struct DxFileInfo {
  uint32_t word0;
  uint32_t word1;
  uint8_t hostBytes[16];  /* never written by the filter */
  char name[36];
} DxFileInfo;
DX_STATIC_ASSERT(offsetof(DxFileInfo, name) == DX_FILEINFO_NAME, "DxFileInfo name");

/* Variant names as VwStreamOpen reports them. */
#define DX_NAME_30 "DEC DX 3.0 and below"
#define DX_NAME_31 "DEC DX 3.1"

/* VwDxOverlayId: ten 36-byte entries; 16-bit identifier, one byte 120, name. */
enum {
  DX_OVERLAY_ENTRY_SIZE = 36,
  DX_OVERLAY_NAME_OFFSET = 3,
  DX_VARIANT_ID_30 = 1021,
  DX_VARIANT_ID_31 = 1077
};

/* Host option that gives the read-buffer size in kilobytes. */
enum { DX_OPTION_BUFFER_KB = 112, DX_DEFAULT_BUFFER_SIZE = 2048 };

/* ----------------------------------------------------------- entry points */

typedef DxRoutine VwRtns[DX_RTNS_SLOTS];

void VwGetRtns(DxRoutine *table, uint16_t version);
int32_t VwGetInfo(void *buffer, uint16_t code);
DxProc *VwAllocProc(void);
void VwFreeProc(DxProc *proc);
void VwSetUser(void *user1, void *user2, DxProc *proc);
void VwSetSoRtn(uint16_t id, DxRoutine routine, DxProc *proc);
void VwGetData(void *buffer, DxProc *proc);
void VwSetData(const void *buffer, DxProc *proc);
void VwLocalUp(HostFile *file, DxStream **stream, DxProc *proc);
void VwLocalDown(DxStream *stream, HostFile **file);
int32_t VwStreamOpen(DxStream *stream, void *hostA, void *hostB, void *fileInfo, DxProc *proc);
int32_t VwStreamSection(DxStream *stream, DxProc *proc);
int32_t VwStreamRead(DxStream *stream, DxProc *proc);
int32_t VwStreamTell(DxStream *stream, int32_t *position);
int32_t VwStreamSeek(DxStream *stream, const int32_t *position);
void VwStreamClose(void);
void VwStreamReadRecord(void);
int32_t VwDoSpecial(void);
void VwGetSectionDataFunc(void);
void VwSetSectionDataFunc(void);
void SODummy(void);

extern const unsigned char DxInit[DX_INIT_SIZE];
extern const unsigned char VwDxOverlayId[DX_OVERLAY_ID_SIZE];
/* Points at a NUL; the marker "KVQ_VER=..." begins one byte after it. */
extern const char *version;

/* Typed forms of the table's entry points, for hosts that call through it. */
typedef void (*VwGetRtnsFn)(DxRoutine *table, uint16_t version);
typedef int32_t (*VwGetInfoFn)(void *buffer, uint16_t code);
typedef DxProc *(*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(DxProc *proc);
typedef void (*VwSetUserFn)(void *user1, void *user2, DxProc *proc);
typedef void (*VwSetSoRtnFn)(uint16_t id, DxRoutine routine, DxProc *proc);
typedef void (*VwGetDataFn)(void *buffer, DxProc *proc);
typedef void (*VwSetDataFn)(const void *buffer, DxProc *proc);
typedef void (*VwLocalUpFn)(HostFile *file, DxStream **stream, DxProc *proc);
typedef void (*VwLocalDownFn)(DxStream *stream, HostFile **file);
typedef int32_t (*VwStreamOpenFn)(DxStream *stream, void *hostA, void *hostB, void *fileInfo,
                                  DxProc *proc);
typedef int32_t (*VwStreamSectionFn)(DxStream *stream, DxProc *proc);
typedef int32_t (*VwStreamReadFn)(DxStream *stream, DxProc *proc);
typedef int32_t (*VwStreamTellFn)(DxStream *stream, int32_t *position);
typedef int32_t (*VwStreamSeekFn)(DxStream *stream, const int32_t *position);
typedef void (*VwStreamCloseFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* DXFILTER_DXFILTER_H */
