/*
 * Drives the App's save and open of Shared Vault offers through a fake window host, whose queued
 * dialog answers take the place of a user's choice of path. The helpers queue one answer and then
 * make one call, so answers and calls stay paired. The tests then look at what is on disk, at the
 * error that came back, and at the dialog requests the host recorded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/testing/fake_window_host.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/invalid.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;

class VaultExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    AppOptions o;
    o.dataDir = dir.file("data");
    o.service = library::testServiceOptions();
    o.watchSession = false;
    o.warmUpHostService = false;
    app = std::make_unique<App>(host, std::move(o));
  }
  base::Result<std::string> save(const std::string& answer, const base::Bytes& bytes) {
    host.queueDialogAnswer(answer);
    return app->saveVaultExchange("Save Shared Vault offer", "Shared-Vault-Offer.zlvvaultoffer", "Shared Vault offer",
                                  "*.zlvvaultoffer", bytes);
  }
  base::Result<base::SecretBuffer> open(const std::string& answer) {
    host.queueDialogAnswer(answer);
    return app->openVaultExchange("Open Shared Vault offer", "Shared Vault offer", "*.zlvvaultoffer");
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty contents
  // also proves that the file exists.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call opens it.
  void writeSized(const std::string& path, std::size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }

  // Members are destroyed in reverse order: the App goes first, while its data folder and the host
  // it was given still exist.
  testing::FakeWindowHost host;
  library::TempFolder dir;
  std::unique_ptr<App> app;
};

TEST_F(VaultExchangeTest, SaveCreatesANewPrivateFileAndNeverReplacesOne) {
  // Neither "out" nor "nested" exists yet, so the save has to create both folders.
  const std::string path = dir.file("out/nested/offer.zlvvaultoffer");
  auto saved = save(path, base::Bytes{1, 2, 3});
  ASSERT_THAT(saved, base::IsOkAndHolds(path));
  EXPECT_EQ(contents(path), std::string("\x01\x02\x03", 3));
  // Masking with perms::all leaves the nine rwx bits and the set-id and sticky bits; the file must
  // be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.file("out/nested")).permissions() & fs::perms::all, fs::perms::owner_all);
  const FileDialogRequest asked = host.dialogs().at(0);
  EXPECT_EQ(asked.kind, FileDialogKind::SaveFile);
  EXPECT_EQ(asked.defaultFileName, "Shared-Vault-Offer.zlvvaultoffer");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].patterns, std::vector<std::string>{"*.zlvvaultoffer"});

  // An existing file, and a link to one, stay as they were.
  auto again = save(path, base::Bytes{9});
  EXPECT_EQ(base::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(contents(path), std::string("\x01\x02\x03", 3));
  fs::create_symlink(path, dir.file("link.zlvvaultoffer"));
  EXPECT_FALSE(save(dir.file("link.zlvvaultoffer"), base::Bytes{9}).ok());
  EXPECT_EQ(contents(path), std::string("\x01\x02\x03", 3));

  // Cancelled: no path and no error.
  EXPECT_THAT(save("", base::Bytes{1}), base::IsOkAndHolds(std::string()));
}

TEST_F(VaultExchangeTest, AFailedWriteLeavesNoFile) {
  const std::string path = dir.file("big.zlvvaultoffer");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write fail with an error
  // that the save can handle.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. The 4096 bytes then
  // cross it after 1024.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handling belong to the whole process, so both are restored before any
  // check runs.
  auto saved = save(path, base::Bytes(4096, 7));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(saved.ok());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VaultExchangeTest, OpenReadsOneToTheLimitAndRefusesTheRestUnread) {
  struct sized {
    std::size_t size;
    bool accepted;
  };
  // The boundary lies between 163840 bytes, accepted, and 163841, refused. An empty file is
  // refused too.
  for (const sized c : {sized{1, true}, sized{163840, true}, sized{163841, false}, sized{0, false}}) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.file("f" + std::to_string(c.size));
    writeSized(path, c.size);
    auto got = open(path);
    if (c.accepted) {
      ASSERT_THAT(got, base::IsOk());
      EXPECT_EQ(got->size(), c.size);
    } else {
      EXPECT_EQ(got.error(), base::ErrInvalid);
    }
  }
  const FileDialogRequest asked = host.dialogs().at(0);
  EXPECT_EQ(asked.kind, FileDialogKind::OpenFile);
  EXPECT_TRUE(asked.defaultFileName.empty());

  // Cancelled: no bytes and no error.
  auto cancelled = open("");
  ASSERT_THAT(cancelled, base::IsOk());
  // A cancelled dialog is the one success with no bytes, since an empty file gives ErrInvalid.
  EXPECT_EQ(cancelled->size(), 0u);
  // A FIFO neither blocks nor is read; a folder is refused; a missing file
  // gives the system's error.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would hang
  // here.
  EXPECT_EQ(open(dir.file("fifo")).error(), base::ErrInvalid);
  EXPECT_EQ(open(dir.path().string()).error(), base::ErrInvalid);
  EXPECT_EQ(base::ErrnoOf(open(dir.file("missing")).error()), ENOENT);
  // A link is not followed.
  writeSized(dir.file("real"), 10);
  fs::create_symlink(dir.file("real"), dir.file("link"));
  // The target's 10 bytes would be accepted by its own path, so the refusal comes from the link
  // itself.
  EXPECT_EQ(base::ErrnoOf(open(dir.file("link")).error()), ELOOP);
}

}  // namespace
}  // namespace zelvane::app
