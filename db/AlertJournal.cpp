/*
 * Turns alarm writes into one-line JSON records and keeps them in a file beside the main one, so
 * that waiting writes outlive the process. Load passes complete lines through Decode, and
 * AppendLine adds a line through a descriptor that opens on first use and stays open. Afresh, and
 * Prepare followed by Replace, build a temporary file, rename it over the path and swap the
 * descriptor. Plain appends are not durable until Sync; AppendSynced does both for a file of its
 * own. Locking is the caller's: AlarmWriter appends and replaces under its mutex, but syncs and
 * prepares a trim without it.
 */
#include "db/AlertJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/PrintLine.h"
#include "db/DateTime.h"

namespace {

// These must equal the texts of AlarmWrite::KindText, which Encode writes; a kind that matches
// none makes the line unreadable on load.
const char* const kRaise = "raise";
const char* const kEnd = "end";
const char* const kEvent = "event";

// Writes all of text to fd; false on any failure.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // The system may take fewer bytes than asked: with 100 of 300 taken, the next turn goes on
        // from byte 100. A result of 0 counts as failure, so the loop cannot spin.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Syncing a file does not make its name in the folder durable, so a new or renamed file needs this
// as well. It is a best effort: no failure is reported.
void SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The slash stays in the folder part, so a file directly under the root gives "/" and not an
    // empty path.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string Reason(const std::string& what, const std::string& path, int error) {
    return "alarm journal " + path + ": " + what + " failed: " + std::strerror(error);
}

// Reads errno, so call it straight after the failing call, before a close or unlink can change it.
void Complain(const std::string& what, const std::string& path) {
    trq::PrintError(Reason(what, path, errno));
}

bool ReadMember(const Json::Value& v, const char* name, std::string& out) {
    // The type is checked first because asString would also turn a number into text.
    if (!v.isMember(name) || !v[name].isString()) return false;
    out = v[name].asString();
    return true;
}

// Both limits are inclusive and keep Decode's later casts from changing a value: an index of 70000
// is refused here instead of wrapping to 4464. On a range failure out has already been set.
bool ReadMember(const Json::Value& v, const char* name, std::int64_t low, std::int64_t high,
                std::int64_t& out) {
    if (!v.isMember(name) || !v[name].isIntegral()) return false;
    out = v[name].asInt64();
    return out >= low && out <= high;
}

// The file named after the main file, with its extension replaced by suffix.
std::string BesideMain(const std::string& main_path, const char* suffix) {
    const std::size_t slash = main_path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    // Only a dot inside the file name starts an extension: "/data/main.db" is cut to "/data/main",
    // while "/data.d/main" and a name that merely begins with a dot keep their whole length.
    std::size_t dot = main_path.rfind('.');
    if (dot == std::string::npos || dot <= name_at) dot = main_path.size();
    return main_path.substr(0, dot) + suffix;
}

}  // namespace

std::string AlertJournal::PathFor(const std::string& main_path) {
    return BesideMain(main_path, "_pending_alerts.journal");
}

std::string AlertJournal::RefusedPathFor(const std::string& main_path) {
    return BesideMain(main_path, "_refused_alerts.journal");
}

AlertJournal::AlertJournal(std::string path) : path_(std::move(path)) {}

std::string AlertJournal::Encode(const AlarmWrite& e, const std::string& refused) {
    Json::Value v(Json::objectValue);
    v["kind"] = e.KindText();
    v["seq"] = Json::UInt64(e.seq);
    v["data_id"] = Json::UInt64(e.data_id);
    v["level"] = e.level;
    v["signal_id"] = e.signal_id;
    v["index"] = e.index;
    v["decided"] = db::DateTimeToText(e.decided);
    // An end carries neither field; Decode demands them under this same test, so the two must
    // change together.
    if (e.Opens()) {
        v["signal_name"] = e.signal_name;
        v["subject"] = e.subject;
    }
    if (!refused.empty()) v["refused"] = refused;
    Json::StreamWriterBuilder builder;
    // No indentation keeps the record on one line, which Load relies on when it splits at line
    // ends.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);  // never holds a line end: JSON escapes it
}

namespace {

bool ReadKind(const Json::Value& v, AlarmWrite& e) {
    std::string kind;
    if (!ReadMember(v, "kind", kind)) return false;
    if (kind == kRaise) e.kind = AlarmWrite::Kind::kRaise;
    else if (kind == kEnd) e.kind = AlarmWrite::Kind::kEnd;
    else if (kind == kEvent) e.kind = AlarmWrite::Kind::kEvent;
    else return false;
    return true;
}

// A journal of an earlier version has no decision numbers: 0, numbered on load.
bool ReadSeq(const Json::Value& v, std::uint64_t& seq) {
    seq = 0;
    if (!v.isMember("seq")) return true;
    // A stored 0 is refused, since 0 is what tells the loader that the number is missing.
    if (!v["seq"].isUInt64() || v["seq"].asUInt64() == 0) return false;
    seq = v["seq"].asUInt64();
    return true;
}

}  // namespace

// On false, e may be partly filled and must be thrown away.
bool AlertJournal::Decode(const std::string& line, AlarmWrite& e) {
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    // Text after the object fails the line, so two records run together are not taken for the
    // first one alone.
    builder["failIfExtra"] = true;
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject()) return false;
    std::string decided;
    std::int64_t data_id = 0, level = 0, index = 0;
    if (!ReadKind(v, e) || !ReadSeq(v, e.seq)) return false;
    if (!ReadMember(v, "data_id", 0, 0xFFFFFFFFll, data_id) || !ReadMember(v, "level", INT32_MIN, INT32_MAX, level) ||
        !ReadMember(v, "index", 0, 0xFFFF, index) || !ReadMember(v, "signal_id", e.signal_id) ||
        !ReadMember(v, "decided", decided)) {
        return false;
    }
    if (e.Opens() && (!ReadMember(v, "signal_name", e.signal_name) || !ReadMember(v, "subject", e.subject))) {
        return false;
    }
    // A time that does not parse costs this one line, not the whole load.
    try {
        e.decided = db::DateTimeFromText(decided);
    } catch (const std::exception&) {
        return false;
    }
    e.data_id = static_cast<std::uint32_t>(data_id);
    e.level = static_cast<int>(level);
    e.index = static_cast<unsigned short>(index);
    return !e.decided.is_special();
}

// A file that cannot be opened gives no entries and leaves skipped false; skipped tells the caller
// to rewrite the journal without the bad lines.
std::vector<AlarmWrite> AlertJournal::Load(bool& skipped) const {
    skipped = false;
    std::vector<AlarmWrite> entries;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return entries;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::size_t start = 0;
    int line_no = 0;
    while (start < text.size()) {
        ++line_no;
        const std::size_t end = text.find('\n', start);
        // A last line without its line end was torn by a crash mid-append.
        const bool torn = end == std::string::npos;
        const std::string line = text.substr(start, torn ? std::string::npos : end - start);
        // With "a\nb" the first turn takes "a" and moves start to 2; the second finds no line end,
        // marks "b" torn and moves start to the size, which ends the loop.
        start = torn ? text.size() : end + 1;
        AlarmWrite e;
        if (!torn && Decode(line, e)) {
            entries.push_back(std::move(e));
            continue;
        }
        skipped = true;
        trq::PrintWarning("alarm journal " + path_ + ": line " + std::to_string(line_no) +
                          (torn ? " torn" : " unreadable") + ", skipped");
    }
    return entries;
}

AlertJournal::~AlertJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool AlertJournal::Open(std::string& error) {
    if (fd_ >= 0) return true;
    // O_APPEND puts each write at the current end, even after Empty cuts the file; reading is
    // needed for the last-byte check in AppendWhole.
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Reason("open", path_, errno);
        return false;
    }
    // The name of a new file must survive a power cut as its lines do; the
    // file is made once and kept, so this is paid once.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size == 0) SyncFolderOf(path_);
    fd_ = fd;
    return true;
}

namespace {

// Appends text to the end of fd whole, or not at all: a write cut short (a
// full disk) is cut back off, and a fragment an earlier failure left (a
// last byte that is no line end) gets a line end first.
bool AppendWhole(int fd, const std::string& path, const std::string& line, std::string& error) {
    const off_t before = ::lseek(fd, 0, SEEK_END);
    std::string text = line + "\n";
    char last = '\n';
    // After a fragment such as {"kind":"ra the text becomes line end, record, line end, so Load
    // loses only the fragment and still reads the new record.
    if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') text.insert(0, "\n");
    if (before >= 0 && WriteAll(fd, text)) return true;
    // Built before the cut below, which may change errno.
    error = Reason("write", path, errno);
    // A cut that fails leaves a fragment, which the next append ends first.
    if (before >= 0 && ::ftruncate(fd, before) != 0) return false;
    return false;
}

}  // namespace

bool AlertJournal::AppendLine(const std::string& line, std::string& error) {
    return Open(error) && AppendWhole(fd_, path_, line, error);
}

bool AlertJournal::AppendSynced(const std::string& path, const std::string& line, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Reason("open", path, errno);
        return false;
    }
    // Asked before the append, as the size is no longer 0 afterwards.
    const bool made = ::lseek(fd, 0, SEEK_END) == 0;
    bool ok = AppendWhole(fd, path, line, error);
    // A failed sync returns false though the line may already be in the file.
    if (ok && ::fdatasync(fd) != 0) {
        error = Reason("sync", path, errno);
        ok = false;
    }
    ::close(fd);
    if (ok && made) SyncFolderOf(path);
    return ok;
}

bool AlertJournal::Sync() {
    const int fd = fd_;
    if (fd < 0) return true;
    if (::fdatasync(fd) != 0) {
        Complain("sync", path_);
        return false;
    }
    // Afresh leaves its rename unsynced; the flag is cleared as it is read, so the folder is
    // synced once for each such file.
    if (name_unsynced_.exchange(false)) SyncFolder();
    return true;
}

// Device and inode together identify a file. When in doubt the answer is true, so the journal is
// written afresh only if its name is gone or leads to another file.
bool AlertJournal::NamesItsFile() const {
    const int fd = fd_;
    if (fd < 0) return true;
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fd, &open_file) != 0) return true;
    if (::stat(path_.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Nothing is synced here, because Submit reaches this under the writer's mutex; the next Sync
// covers both the lines and the name.
bool AlertJournal::Afresh(const std::vector<AlarmWrite>& entries) {
    std::string text;
    for (const auto& e : entries) text += Encode(e) + "\n";
    // Not the trim's ".new": a trim may be writing that one meanwhile.
    const std::string temp = path_ + ".afresh";
    const int fd = ::open(temp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Complain("open", temp);
        return false;
    }
    const bool written = WriteAll(fd, text);
    if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
        Complain(written ? "rename" : "write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // The new descriptor is in place before the old one is closed, so a later load of fd_ gets the
    // new file.
    const int old = fd_.exchange(fd);
    if (old >= 0) ::close(old);
    name_unsynced_ = true;
    return true;
}

bool AlertJournal::Empty() {
    if (fd_ < 0) {
        std::string error;
        if (!Open(error)) {
            trq::PrintError(error);
            return false;
        }
    }
    // Cuts the file in place, so its name and the open descriptor stay valid.
    if (::ftruncate(fd_, 0) == 0) return true;
    Complain("empty", path_);
    return false;
}

AlertJournal::Prepared AlertJournal::Prepare(const std::vector<AlarmWrite>& entries) {
    std::string text;
    for (const auto& e : entries) text += Encode(e) + "\n";
    const std::string temp = path_ + ".new";
    Prepared prepared;
    const int fd = ::open(temp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Complain("open", temp);
        return prepared;
    }
    // The lines are synced before any rename; otherwise a power cut could leave the journal's name
    // on a file without them.
    if (!WriteAll(fd, text) || ::fdatasync(fd) != 0) {
        Complain("write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return prepared;
    }
    prepared.fd = fd;
    return prepared;
}

bool AlertJournal::Replace(Prepared& prepared, const std::vector<AlarmWrite>& since) {
    if (prepared.fd < 0) return false;
    const std::string temp = path_ + ".new";
    std::string text;
    for (const auto& e : since) text += Encode(e) + "\n";
    // Lines appended during Prepare join before the rename. If the copy holds writes 1 to 5 and 6
    // arrived meanwhile, 6 is added here, so the path never names a file that lacks it.
    const bool written = WriteAll(prepared.fd, text);
    if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
        Complain(written ? "rename" : "write", temp);
        ::close(prepared.fd);
        prepared.fd = -1;
        ::unlink(temp.c_str());
        return false;
    }
    const int old = fd_.exchange(prepared.fd);
    if (old >= 0) ::close(old);
    prepared.fd = -1;
    return true;
}

void AlertJournal::SyncFolder() const {
    SyncFolderOf(path_);
}

// Passes no later lines to Replace, so nothing may append while it runs; the loader calls it with
// the writer's mutex held.
bool AlertJournal::Rewrite(const std::vector<AlarmWrite>& entries) {
    if (entries.empty()) return Empty();
    Prepared prepared = Prepare(entries);
    if (!Replace(prepared, {})) return false;
    SyncFolder();
    return true;
}
