/*
 * Tests the file helpers against real temporary directories: each case builds a fresh
 * qvtest::TempDir, plants files, links, FIFOs or sockets in it, calls a helper and compares what
 * the directory holds afterwards. Comparing the whole listing through contents() makes any
 * temporary file left behind show up as a difference. Failing writes are forced with
 * FileSizeLimit, which lowers the process-wide file size limit. That limit also applies to every
 * other write in the process, so it is held only in a tight scope.
 */
#include "quorvanta/core/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// Every file of `dir` with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  // Keyed by file name only. read_file_bytes throws NotFound "Is a directory" on a subdirectory,
  // so this is used only on directories that hold plain files.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = read_file_bytes(e.path());
  return out;
}

// Files may grow to at most `bytes` while the object lives, so a write
// beyond that fails (EFBIG) without any special file system.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of the signal ending the
    // test process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered and the hard one is kept, so restoring saved_ later needs no
    // privilege.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// The last case's name is 255 bytes (251 + ".tmp"). The unique temporary file keeps only 200 of
// them: "." + 200 + "." + 8 base64url characters for 6 random bytes + ".tmp" = 214 bytes.
TEST(DurableWrite, ReplacesOnlyTheTargetAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> before;
  } cases[] = {
      {"new file", "st.json", {}},
      {"existing file", "st.json", {{"st.json", "old"}}},
      {"a file named like the old temporary beside it", "st.json", {{"st.tmp", "input"}}},
      {"a target whose own name ends in .tmp", "X.tmp", {{"X.tmp", "old"}}},
      {"a sibling of the same stem", "a.json", {{"a.txt", "text"}, {"a.tmp", "t"}}},
      {"a name as long as a name may be", std::string(251, 'n') + ".tmp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qvtest::TempDir dir;
    for (const auto& [name, text] : c.before) write_file(dir / name, text);
    write_file_durably(dir / c.target, {"new ", "content"});
    // The expected listing is exactly the earlier files plus the target, so a leftover temporary
    // file fails the comparison.
    std::map<std::string, std::string> expected = c.before;
    expected[c.target] = "new content";
    EXPECT_EQ(contents(dir.path()), expected);
  }
}

TEST(DurableWrite, AFailedWriteLeavesEveryFileAsItWas) {
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> before;
  } cases[] = {
      {"existing file", "st.json", {{"st.json", "old"}}},
      {"a file named like the old temporary beside it",
       "st.json",
       {{"st.json", "old"}, {"st.tmp", "input"}}},
      {"a target whose own name ends in .tmp", "X.tmp", {{"X.tmp", "old"}}},
      {"no file yet", "new.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qvtest::TempDir dir;
    for (const auto& [name, text] : c.before) write_file(dir / name, text);
    {
      // An 8-byte limit against 100 bytes: the first write stores 8 bytes and the next one fails
      // with EFBIG. The constructor then unlinks its temporary file before throwing, and the
      // target is never renamed over.
      const FileSizeLimit limit(8);
      EXPECT_THROW(write_file_durably(dir / c.target, std::string(100, 'x')), std::system_error);
    }
    EXPECT_EQ(contents(dir.path()), c.before);
  }
  // A rename that fails (the target is a directory) keeps the target too.
  const qvtest::TempDir dir;
  fs::create_directory(dir / "busy");
  // The temporary file is written, but renaming a file over a directory fails. commit() then
  // unlinks the temporary file, so exactly one entry ("busy") remains.
  EXPECT_THROW(write_file_durably(dir / "busy", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "busy"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DurableWrite, StagedFilesOfDifferentTargetsNeverShareATemporaryFile) {
  const qvtest::TempDir dir;
  StagedFile json(dir / "a.json", {"one"});
  StagedFile text(dir / "a.txt", {"two"});
  // The same target as `json`, yet it gets its own random temporary name, so it neither collides
  // with nor disturbs the first staging.
  StagedFile again(dir / "a.json", {"three"});
  EXPECT_NE(json.temporary(), text.temporary());
  EXPECT_NE(json.temporary(), again.temporary());
  for (const StagedFile* f : {&json, &text, &again}) {
    EXPECT_EQ(f->temporary().parent_path(), dir.path());
    EXPECT_NE(f->temporary(), f->path());
    EXPECT_TRUE(f->temporary().filename().string().ends_with(".tmp"));
  }
  EXPECT_FALSE(fs::exists(dir / "a.json"));  // nothing replaced before the commit
  json.commit();
  text.commit();
  // `again` is still pending, so its temporary file is present here; its destructor removes it
  // when the test ends.
  EXPECT_EQ(
      contents(dir.path()),
      (std::map<std::string, std::string>{
          {"a.json", "one"}, {"a.txt", "two"}, {again.temporary().filename().string(), "three"}}));
  // commit() cleared pending_ the first time, so a second call throws EINVAL.
  EXPECT_THROW(json.commit(), std::system_error);
}

TEST(DurableWrite, AStagedFileNotCommittedChangesNothing) {
  const qvtest::TempDir dir;
  write_file(dir / "state.json", "old");
  { const StagedFile staged(dir / "state.json", {"new"}, {.mode = 0600}); }
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, std::string>{{"state.json", "old"}}));
}

TEST(DurableWrite, TemporaryFilesAreCreatedExclusivelyWithTheTargetsMode) {
  const qvtest::TempDir dir;
  // A umask of 022 clears no bit of 0600 or 0644, so the modes seen are exactly those passed to
  // open(). The umask is process-wide, so it is restored right after the two constructions.
  const mode_t old_umask = ::umask(022);
  const StagedFile secret(dir / "key.pem", {"k"}, {.mode = 0600});
  const StagedFile plain(dir / "config.json", {"c"}, {.mode = 0644});
  ::umask(old_umask);
  struct stat st {};
  // lstat on the temporaries, which still exist because neither object is committed.
  ASSERT_EQ(::lstat(secret.temporary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(plain.temporary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DurableWrite, AFixedTemporaryFileIsReplacedButNeverFollowedOrTheTarget) {
  const qvtest::TempDir dir;
  EXPECT_EQ(temporary_sibling(dir / "receipt-log.json"), dir / "receipt-log.tmp");
  // A name already ending in ".tmp" gets ".tmp" appended rather than replaced; otherwise the
  // temporary would be the target itself.
  EXPECT_EQ(temporary_sibling(dir / "chain.tmp"), dir / "chain.tmp.tmp");

  // Whatever lies at the temporary name is replaced, never written through:
  // the file a link or a second name points at keeps its content.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& tmp, const fs::path& victim);
  } cases[] = {
      {"a stale file", [](const fs::path& tmp, const fs::path&) { write_file(tmp, "stale"); }},
      {"a link to a file elsewhere",
       [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); }},
      {"a link to a missing file",
       [](const fs::path& tmp, const fs::path& victim) {
         // A dangling link: if open() followed it, O_CREAT would create the missing file. The
         // unlink before the O_EXCL open removes the link instead.
         fs::create_symlink(victim.string() + ".absent", tmp);
       }},
      {"a second name of a file elsewhere",
       [](const fs::path& tmp, const fs::path& victim) { fs::create_hard_link(victim, tmp); }},
  };
  for (const Case& c : cases) {
    const qvtest::TempDir site;
    fs::create_directory(site / "log");
    write_file(site / "victim", "keep");
    c.plant(site / "log" / "receipt-log.tmp", site / "victim");
    ASSERT_NO_THROW(write_file_durably(site / "log" / "receipt-log.json", "[]",
                                       {.temporary = site / "log" / "receipt-log.tmp"}))
        << c.name;
    // In the hard-link case, unlink removes only the planted second name, so the victim's content
    // and its other name survive.
    EXPECT_EQ(read_file_bytes(site / "victim"), "keep") << c.name;
    EXPECT_EQ(contents(site / "log"),
              (std::map<std::string, std::string>{{"receipt-log.json", "[]"}}))
        << c.name;
  }

  // What cannot be removed is refused, and the target keeps its content.
  write_file(dir / "log.json", "old");
  // A directory at the fixed temporary name cannot be unlinked, so the write fails before creating
  // anything.
  fs::create_directory(dir / "log.tmp");
  EXPECT_THROW(write_file_durably(dir / "log.json", "x", {.temporary = dir / "log.tmp"}),
               std::system_error);
  EXPECT_EQ(read_file_bytes(dir / "log.json"), "old");
  // A temporary equal to the target is refused with EINVAL before any file is touched, so nothing
  // is created.
  EXPECT_THROW(write_file_durably(dir / "same.json", "x", {.temporary = dir / "same.json"}),
               std::system_error);
  EXPECT_FALSE(fs::exists(dir / "same.json"));
}

TEST(NewPrivateFile, IsCreatedOwnerOnlyOnceAndNeverThroughALink) {
  const qvtest::TempDir dir;
  // With a umask of 0, nothing masks stray group or other bits, so the 0600 checked below comes
  // from the helper alone.
  const mode_t old_umask = ::umask(0);
  EXPECT_TRUE(write_new_private_file(dir / "key.pem", "secret"));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file_bytes(dir / "key.pem"), "secret");

  // Something already there is left alone.
  EXPECT_FALSE(write_new_private_file(dir / "key.pem", "other"));
  EXPECT_EQ(read_file_bytes(dir / "key.pem"), "secret");
  fs::create_symlink(dir / "target", dir / "link.pem");
  // link() does not follow a link at its new name, so the dangling link counts as something
  // existing and its target is never created.
  EXPECT_FALSE(write_new_private_file(dir / "link.pem", "other"));
  EXPECT_FALSE(fs::exists(dir / "target"));

  // Creating the temporary file fails with ENOENT, which is rethrown as "cannot create".
  EXPECT_THROW(write_new_private_file(dir / "no-such-dir" / "key.pem", "x"), std::system_error);
  {
    const FileSizeLimit limit(2);
    // "too long" is 8 bytes against a 2-byte limit. The write fails, the temporary file is
    // unlinked, and nothing is ever linked to big.pem.
    EXPECT_THROW(write_new_private_file(dir / "big.pem", "too long"), std::system_error);
  }
  EXPECT_FALSE(fs::exists(dir / "big.pem"));
}

TEST(RegularFile, RefusesEverythingButARegularFileWithoutBlocking) {
  const qvtest::TempDir dir;
  write_file(dir / "config.json", "{}");
  EXPECT_EQ(read_regular_file(dir / "config.json", "config.json"), "{}");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a socket file fails with ENXIO, which read_regular_file reports with the same "not a
  // regular file" message as the other kinds.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // addr is zeroed and the path is shorter than sun_path, so the copy keeps a terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir / "sub");
  // The FIFO opens at once under O_NONBLOCK even without a writer; the directory and /dev/null
  // open, then fail the S_ISREG check.
  for (const fs::path p : {dir / "fifo", dir / "sock", dir / "sub", fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    EXPECT_RAISES(InvalidInput, read_regular_file(p, "config.json"),
                  "config.json is not a regular file: " + p.string());
  }
  ::close(sock);
  EXPECT_RAISES(NotFound, read_regular_file(dir / "absent", "config.json"),
                "cannot read " + (dir / "absent").string() + ": No such file or directory");
}

TEST(RegularFile, OwnerOnlyRefusesAnyGroupOrOtherBitOfTheOpenedFile) {
  const qvtest::TempDir dir;
  write_file(dir / "secret", "s", 0600);
  // Only the 0077 bits are checked, so owner-only modes such as 0400 and 0700 read normally.
  for (unsigned mode : {0600u, 0400u, 0700u}) {
    ASSERT_EQ(::chmod((dir / "secret").c_str(), mode), 0);
    EXPECT_EQ(read_regular_file(dir / "secret", "tokens_file", {.owner_only = true}), "s") << mode;
  }
  for (unsigned mode : {0640u, 0604u, 0610u, 0601u, 0644u}) {
    ASSERT_EQ(::chmod((dir / "secret").c_str(), mode), 0);
    char shown[8];
    // The same "%04o" form as the message, e.g. 0640.
    std::snprintf(shown, sizeof shown, "%04o", mode);
    EXPECT_RAISES(InvalidInput,
                  read_regular_file(dir / "secret", "tokens_file", {.owner_only = true}),
                  std::string("tokens_file may be accessed by group or others (mode ") + shown +
                      "); restrict it to its owner with: chmod 600 " + (dir / "secret").string());
    // Without the option the same file reads.
    EXPECT_EQ(read_regular_file(dir / "secret", "tokens_file"), "s");
  }
  // The kind is still checked first.
  fs::create_directory(dir / "sub");
  ::chmod((dir / "sub").c_str(), 0700);
  // A 0700 directory would pass the permission check, but the kind check comes first, so the "not
  // a regular file" message is expected.
  EXPECT_RAISES(InvalidInput, read_regular_file(dir / "sub", "tokens_file", {.owner_only = true}),
                "tokens_file is not a regular file: " + (dir / "sub").string());
}

TEST(JsonFile, ReadsOneDocumentOfUtf8Text) {
  const qvtest::TempDir dir;
  write_file(dir / "ok.json", "{\"a\": [1, 2.5, \"\xc3\xa9\"]}");
  // The compact form only drops the spaces; the non-ASCII bytes pass through unchanged.
  EXPECT_EQ(to_compact_json(read_json_file(dir / "ok.json")), "{\"a\":[1,2.5,\"\xc3\xa9\"]}");
  // The byte \xff never occurs in well-formed UTF-8, so the UTF-8 check refuses the file before
  // parsing, naming it by `what`.
  write_file(dir / "bad.json", "[\"\xff\"]");
  EXPECT_RAISES(InvalidInput, read_json_file(dir / "bad.json", "the bundle"),
                "the bundle is not valid UTF-8");
  write_file(dir / "broken.json", "{\"a\": ");
  EXPECT_THROW(read_json_file(dir / "broken.json"), InvalidInput);
  EXPECT_RAISES(NotFound, read_json_file(dir / "absent.json"),
                "cannot read " + (dir / "absent.json").string() + ": No such file or directory");
}

// Every way of naming a file that cannot be read gives the file and the
// system's reason, also to root (for whom no permission bit denies).
TEST(ReadFailure, NamesTheFileAndTheSystemsReason) {
  const qvtest::TempDir dir;
  write_file(dir / "plain", "x");
  fs::create_directory(dir / "sub");
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {dir / "absent.json", "No such file or directory"},
      {dir / "sub", "Is a directory"},
      {dir / "plain" / "inner.json", "Not a directory"},
  };
  // All three readers go through read_file_bytes first, so each gives the same message. The
  // directory case fails on read(), and the file-as-directory case fails on open() with ENOTDIR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string want = "cannot read " + c.path.string() + ": " + c.reason;
    EXPECT_RAISES(NotFound, read_file_bytes(c.path), want);
    EXPECT_RAISES(NotFound, read_utf8_file(c.path), want);
    EXPECT_RAISES(NotFound, read_json_file(c.path), want);
  }
}

TEST(ReadFailure, AFifoIsReadOnceItsWriterComes) {
  const qvtest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // write_file's open blocks until the reader opens the FIFO. Its close then gives the reader end
  // of file, ending read_to_end with a size hint of 0, since a FIFO is not a regular file.
  std::thread writer([&] { write_file(dir / "fifo", "[1]"); });
  EXPECT_EQ(read_json_file(dir / "fifo"), parse_json("[1]"));
  writer.join();
}

// A write names the file it was asked to write, never its temporary file.
TEST(WriteFailure, NamesTheTargetAndTheSystemsReason) {
  const qvtest::TempDir dir;
  write_file(dir / "plain", "x");
  fs::create_directories(dir / "full" / "inside");
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {dir / "absent" / "out.json", "No such file or directory"},
      {dir / "plain" / "out.json", "Not a directory"},
      {dir / "full", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      write_file_durably(c.path, "{}");
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write " + c.path.string() + ": " + c.reason);
    }
  }
  // No temporary file is left behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the two entries made by the test remain, so every failed write removed its temporary
  // file.
  EXPECT_EQ(left, (std::vector<std::string>{"full", "plain"}));

  make_directories(dir / "a" / "b");
  // A second call on an existing directory succeeds without error.
  make_directories(dir / "a" / "b");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  try {
    // A path component is a regular file, so creation fails with ENOTDIR.
    make_directories(dir / "plain" / "b");
    ADD_FAILURE() << "created";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot create " + (dir / "plain" / "b").string() + ": Not a directory");
  }
}

}  // namespace
}  // namespace quorvanta
