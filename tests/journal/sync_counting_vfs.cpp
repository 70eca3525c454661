// SPDX-License-Identifier: Apache-2.0
// Forwards every file call to the file the default VFS opened, counting xSync by file kind.
#include "tests/journal/sync_counting_vfs.h"

#include <stdexcept>

namespace quonserver::testing {

namespace {

// File-scope counters shared by every SyncCountingVfs instance and every file it opens; reset on
// any instance zeroes them for all.
int logSyncs = 0;
int databaseSyncs = 0;

// Our file, with the default VFS's file right behind it in the same allocation.
struct CountingFile {
  // Must stay the first member: SQLite hands back this address as an sqlite3_file*, and of() casts
  // it straight to CountingFile*.
  sqlite3_file base;
  // The flags given to xOpen, kept because they are what tells xSync which kind of file it is
  // flushing.
  int openFlags;
  // The default VFS's file lives in the bytes right after this struct, which is why szOsFile adds
  // the two sizes.
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountingFile* of(sqlite3_file* f) {
  return reinterpret_cast<CountingFile*>(f);
}
const sqlite3_io_methods& innerMethods(sqlite3_file* f) {
  return *of(f)->inner()->pMethods;
}

int xClose(sqlite3_file* f) {
  return innerMethods(f).xClose(of(f)->inner());
}
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return innerMethods(f).xRead(of(f)->inner(), b, n, o);
}
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return innerMethods(f).xWrite(of(f)->inner(), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return innerMethods(f).xTruncate(of(f)->inner(), size);
}
int xSync(sqlite3_file* f, int flags) {
  // Only the write-ahead log and the main database are counted; syncs of any other file kind are
  // forwarded uncounted.
  if (of(f)->openFlags & SQLITE_OPEN_WAL) ++logSyncs;
  if (of(f)->openFlags & SQLITE_OPEN_MAIN_DB) ++databaseSyncs;
  return innerMethods(f).xSync(of(f)->inner(), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return innerMethods(f).xFileSize(of(f)->inner(), size);
}
int xLock(sqlite3_file* f, int level) {
  return innerMethods(f).xLock(of(f)->inner(), level);
}
int xUnlock(sqlite3_file* f, int level) {
  return innerMethods(f).xUnlock(of(f)->inner(), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return innerMethods(f).xCheckReservedLock(of(f)->inner(), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return innerMethods(f).xFileControl(of(f)->inner(), op, arg);
}
int xSectorSize(sqlite3_file* f) {
  return innerMethods(f).xSectorSize(of(f)->inner());
}
int xDeviceCharacteristics(sqlite3_file* f) {
  return innerMethods(f).xDeviceCharacteristics(of(f)->inner());
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return innerMethods(f).xShmMap(of(f)->inner(), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return innerMethods(f).xShmLock(of(f)->inner(), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
  innerMethods(f).xShmBarrier(of(f)->inner());
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return innerMethods(f).xShmUnmap(of(f)->inner(), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return innerMethods(f).xFetch(of(f)->inner(), o, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return innerMethods(f).xUnfetch(of(f)->inner(), o, p);
}

// Version 3: the write-ahead log needs the shared-memory calls, and the unix VFS has fetch.
const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  // pAppData holds the VFS that was the default at construction, so every open is delegated to it.
  auto* original = static_cast<sqlite3_vfs*>(vfs->pAppData);
  CountingFile* counting = of(file);
  // Cleared before the inner open, so a failed open leaves no methods for SQLite to call on this
  // file.
  counting->base.pMethods = nullptr;
  counting->openFlags = flags;
  int rc = original->xOpen(original, name, counting->inner(), flags, outFlags);
  // SQLite calls xClose only when pMethods is set, so it stays null when the inner open did.
  if (counting->inner()->pMethods) counting->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

// sqlite3_vfs_find with null returns the current default VFS, which becomes the wrapped one.
SyncCountingVfs::SyncCountingVfs() : original_(sqlite3_vfs_find(nullptr)) {
  if (!original_) throw std::runtime_error("SQLite has no default VFS");
  vfs_ = *original_;  // the calls that take no file go to the original as they are
  vfs_.zName = "sync-counting";
  // SQLite allocates this many bytes per open file: the wrapper header followed by the inner
  // file's full size.
  vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + original_->szOsFile;
  vfs_.pAppData = original_;
  vfs_.xOpen = xOpen;
  // Cleared because the copy carries the original's list link; sqlite3_vfs_register sets this link
  // itself when it links the VFS in.
  vfs_.pNext = nullptr;
  // Registered as the default, so every connection opened without naming a VFS has its files
  // counted.
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK)
    throw std::runtime_error("cannot register the counting VFS");
  // Zeroes counts left over from any earlier instance, since the counters outlive each object.
  reset();
}

SyncCountingVfs::~SyncCountingVfs() {
  sqlite3_vfs_unregister(&vfs_);
  // Puts the wrapped VFS back as the default once this one is gone.
  sqlite3_vfs_register(original_, 1);
}

int SyncCountingVfs::logFlushes() const {
  return logSyncs;
}
int SyncCountingVfs::databaseFlushes() const {
  return databaseSyncs;
}
void SyncCountingVfs::reset() {
  logSyncs = 0;
  databaseSyncs = 0;
}

}  // namespace quonserver::testing
