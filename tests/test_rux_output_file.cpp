// Output files that appear whole or not at all: the temporary file beside the
// target, the rename on commit, the clean-up on every failure, and targets
// that are folders, links and devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "basic/rux_output_file.h"
#include "support/rux_test_files.h"

namespace {

// Tests rux_output_file, which writes through stream() into a temporary file beside the target and
// puts that file in the target's place only on commit(), while discard(), destruction and a failed
// flush remove the temporary. Each test opens, writes, commits or drops, then lists the folder so
// that a leftover temporary would show. Replaced files keep their permission bits, non-file
// targets fail open() with a checked errno, symlinks are resolved so the link survives, and
// devices are written in place. write_text reports whether fwrite accepted every byte, which with
// buffering does not yet mean they reached the disk.
bool write_text(rux_output_file* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out->stream()) == text.size();
}

std::string read_text(const std::string& path) {
  const std::vector<unsigned char> b = rux_read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(RuxOutputFile, TargetAppearsOnlyAtCommit) {
  rux_temp_dir dir;
  const std::string target = dir.file("out.flo");
  ASSERT_TRUE(rux_write_text_file(target, "older contents, longer than the new ones"));
  rux_output_file out;
  ASSERT_TRUE(out.open(target.c_str()));
  const std::string temp = out.written_path();
  // The check drops the last six characters of the temporary's name and compares the rest, so for
  // "out.flo" the name must begin with the folder, "/.out.flo.tmp-".
  EXPECT_EQ(dir.path() + "/.out.flo.tmp-", temp.substr(0, temp.size() - 6)) << temp;
  ASSERT_TRUE(write_text(&out, "new"));
  // The old text is longer than "new", so if the target had been written in place it would now
  // read "new" followed by the old tail.
  EXPECT_EQ("older contents, longer than the new ones", read_text(target));
  ASSERT_TRUE(out.commit());
  EXPECT_EQ("new", read_text(target));
  // Only one name remains, so the temporary was moved onto the target and not left behind.
  EXPECT_EQ(std::vector<std::string>{"out.flo"}, rux_list_dir(dir.path()));
  EXPECT_EQ(nullptr, out.stream());
  // commit() also closes the stream, so a second commit has nothing to act on and returns false.
  EXPECT_FALSE(out.commit()) << "nothing left to commit";
}

TEST(RuxOutputFile, DiscardAndDestructionLeaveTheTargetAsItWas) {
  // Both passes must end alike: destruction without commit has the same effect as discard().
  for (const bool explicit_discard : {true, false}) {
    SCOPED_TRACE(explicit_discard ? "discard()" : "destroyed without commit");
    rux_temp_dir dir;
    const std::string kept = dir.file("kept.png");
    ASSERT_TRUE(rux_write_text_file(kept, "older"));
    const std::string absent = dir.file("absent.png");
    {
      rux_output_file a;
      rux_output_file b;
      ASSERT_TRUE(a.open(kept.c_str()));
      ASSERT_TRUE(b.open(absent.c_str()));
      ASSERT_TRUE(write_text(&a, "half"));
      ASSERT_TRUE(write_text(&b, "half"));
      // The flush puts "half" into a's temporary on disk, so removing it has a real file to remove
      // and not only a buffer.
      std::fflush(a.stream());
      if (explicit_discard) {
        a.discard();
        b.discard();
        EXPECT_EQ(nullptr, a.stream());
      }
    }
    EXPECT_EQ("older", read_text(kept));
    // A target that did not exist before must still be absent afterwards.
    EXPECT_FALSE(rux_file_exists(absent));
    EXPECT_EQ(std::vector<std::string>{"kept.png"}, rux_list_dir(dir.path()));
  }
}

TEST(RuxOutputFile, CommitThatCannotFlushRemovesTheTemporary) {
  rux_temp_dir dir;
  const std::string target = dir.file("big.png");
  ASSERT_TRUE(rux_write_text_file(target, "older"));
  bool committed = true;
  {
    rux_file_size_limit limit(10);
    ASSERT_TRUE(limit.ok());
    rux_output_file out;
    ASSERT_TRUE(out.open(target.c_str()));
    // Buffered: the short write is seen only when commit() flushes.
    std::fwrite("0123456789abcdef", 1, 16, out.stream());
    // The 16 bytes are more than the 10 the limit allows, and the failure shows only when commit()
    // flushes the buffer.
    committed = out.commit();
  }
  EXPECT_FALSE(committed);
  EXPECT_EQ("older", read_text(target));
  EXPECT_EQ(std::vector<std::string>{"big.png"}, rux_list_dir(dir.path()));
}

TEST(RuxOutputFile, PermissionsOfNewAndReplacedFiles) {
  rux_temp_dir dir;
  // With umask 027 a new file gets 0666 & ~027 = 0640, while the replaced file keeps 0604 even
  // though that mask would clear its last 4.
  const mode_t mask = ::umask(027);
  const std::string fresh = dir.file("fresh.flo");
  const std::string replaced = dir.file("replaced.flo");
  ASSERT_TRUE(rux_write_text_file(replaced, "older"));
  ASSERT_EQ(0, ::chmod(replaced.c_str(), 0604));
  for (const std::string& name : {fresh, replaced}) {
    rux_output_file out;
    ASSERT_TRUE(out.open(name.c_str()));
    ASSERT_TRUE(out.commit());
  }
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777u) << "0666 less the umask, as fopen would make it";
  ASSERT_EQ(0, ::stat(replaced.c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777u) << "the replaced file's bits";
}

TEST(RuxOutputFile, TargetsThatAreNotPlainFiles) {
  rux_temp_dir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("folder.flo").c_str(), 0700));
  ASSERT_TRUE(rux_write_text_file(dir.file("plain"), "x"));
  struct Case {
    const char* what;
    std::string target;
    int error;  // errno after the failed open
  };
  const Case cases[] = {
      {"a folder", dir.file("folder.flo"), EISDIR},
      {"a name ending in a slash", dir.file("new") + "/", EISDIR},
      {"a missing folder", dir.file("missing/out.flo"), ENOENT},
      {"a path under a regular file", dir.file("plain/out.flo"), ENOTDIR},
      {"an empty name", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rux_output_file out;
    // Cleared so that the check below sees only the value left by this failed open.
    errno = 0;
    EXPECT_FALSE(out.open(c.target.c_str()));
    EXPECT_EQ(c.error, errno);
    EXPECT_EQ(nullptr, out.stream());
  }
  // No temporary may be left inside the folder target or beside the targets.
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(dir.file("folder.flo")));
  EXPECT_EQ((std::vector<std::string>{"folder.flo", "plain"}), rux_list_dir(dir.path()));
}

TEST(RuxOutputFile, LinksAreFollowedAndKept) {
  rux_temp_dir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0700));
  ASSERT_TRUE(rux_write_text_file(dir.file("sub/real.png"), "older"));
  struct Case {
    const char* what;
    std::string link;
    std::string points_to;  // as stored in the link
    std::string written;    // the file that gets the bytes
  };
  const Case cases[] = {
      {"relative link to an existing file", dir.file("rel.png"), "sub/real.png", dir.file("sub/real.png")},
      {"absolute link", dir.file("abs.png"), dir.file("sub/real.png"), dir.file("sub/real.png")},
      {"dangling link", dir.file("dangling.png"), "sub/new.png", dir.file("sub/new.png")},
      {"link to a link", dir.file("twice.png"), "rel.png", dir.file("sub/real.png")},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ::symlink(c.points_to.c_str(), c.link.c_str()));
    // Two cases write the same real.png, so each round writes different text and the check sees
    // only this round's bytes.
    const std::string text = "round " + std::to_string(++round);
    rux_output_file out;
    ASSERT_TRUE(out.open(c.link.c_str()));
    ASSERT_TRUE(write_text(&out, text));
    ASSERT_TRUE(out.commit());
    struct stat st;
    // lstat looks at the link itself; renaming a temporary onto the link's own path would turn it
    // into a regular file.
    ASSERT_EQ(0, ::lstat(c.link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays a link";
    EXPECT_EQ(text, read_text(c.written));
  }
  const std::string loop = dir.file("loop.png");
  // A link that points to itself cannot be resolved, and open() reports ELOOP.
  ASSERT_EQ(0, ::symlink("loop.png", loop.c_str()));
  rux_output_file out;
  errno = 0;
  EXPECT_FALSE(out.open(loop.c_str()));
  EXPECT_EQ(ELOOP, errno);
}

TEST(RuxOutputFile, DevicesAreWrittenInPlace) {
  rux_temp_dir dir;
  {
    rux_output_file out;
    ASSERT_TRUE(out.open("/dev/null"));
    // A device gets no temporary: written_path() is the device itself.
    EXPECT_EQ("/dev/null", out.written_path());
    ASSERT_TRUE(write_text(&out, "discarded"));
    EXPECT_TRUE(out.commit());
  }
  {
    SCOPED_TRACE("a full device: the failure shows at commit");
    const std::string link = dir.file("full.png");
    ASSERT_EQ(0, ::symlink("/dev/full", link.c_str()));
    rux_output_file out;
    ASSERT_TRUE(out.open(link.c_str()));
    // The byte stays in the buffer, so /dev/full's ENOSPC appears only at the flush inside
    // commit().
    std::fwrite("x", 1, 1, out.stream());
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(ENOSPC, errno);
  }
  // Only the link is left in the folder, so no temporary was made for the device it points to.
  EXPECT_EQ(std::vector<std::string>{"full.png"}, rux_list_dir(dir.path()));
}

}  // namespace
