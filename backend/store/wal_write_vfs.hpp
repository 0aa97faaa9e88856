#pragma once

// SQLite writes a page of the write-ahead log in two calls (the frame's
// header, then the page), so a commit of a few pages costs a dozen system
// calls; on a virtual machine each is expensive. This VFS is the system's
// default one, except that a log's writes are gathered and reach the file in
// one write when the commit's last frame is written, before the commit
// becomes visible to any reader.

namespace veltrin::sqlite {

// The VFS's name for sqlite3_open_v2, registered on first use.
const char* wal_write_vfs();

}  // namespace veltrin::sqlite
