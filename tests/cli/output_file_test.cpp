// kfpbm's output files, linked in directly: a file appears under its name only when
// published, complete; the outputs of one input appear together or not at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kfpbm/output.h"
#include "tests/cli/cli_support.h"

namespace {

namespace fs = std::filesystem;

class OutputFileTest : public kfcli::TestFolder {
 protected:
  void SetUp() override {
    kfpbm::ReadFileCreationMask();
    TestFolder::SetUp();
    unnamed_ = kfcli::MakesUnnamedFiles(dir_);
  }
  static std::string Read(const std::string& path) { return kfcli::ReadText(path); }
  bool unnamed_ = false;
};

// Where the file system makes unnamed files, nothing shows in the folder until the file
// is published; elsewhere only its temporary name does.
TEST_F(OutputFileTest, AFileIsNamedOnlyWhenPublished) {
  {
    kfpbm::OutputFile file(P("x.png"));
    file.Write("abc", 3);
    std::set<std::string> seen = Listing();
    if (unnamed_) EXPECT_EQ(seen, std::set<std::string>{});
    else EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count("x.png"), 0u);
    file.Complete();
    EXPECT_EQ(Listing(), seen);
    file.Publish();
  }
  EXPECT_EQ(Listing(), std::set<std::string>{"x.png"});
  EXPECT_EQ(Read(P("x.png")), "abc");
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(P("x.png")).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(OutputFileTest, AFileNotPublishedLeavesNothing) {
  for (bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "completed" : "being written");
    {
      kfpbm::OutputFile file(P("x.png"));
      file.Write("abc", 3);
      if (completed) file.Complete();
    }
    EXPECT_EQ(Listing(), std::set<std::string>{});
  }
}

// Publishing replaces the old file whole, by a rename: a reader of the old one still
// reads the old bytes. This holds for the unnamed file too, which then takes a
// temporary name for that one step.
TEST_F(OutputFileTest, PublishingReplacesTheOldFileWhole) {
  std::ofstream(P("x.png")) << "old";
  int old = open(P("x.png").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  kfpbm::OutputFile file(P("x.png"));
  file.Write("new", 3);
  file.Commit();
  EXPECT_EQ(Read(P("x.png")), "new");
  char bytes[4] = {};
  EXPECT_EQ(pread(old, bytes, 3, 0), 3);
  EXPECT_EQ(std::string(bytes), "old");
  close(old);
  EXPECT_EQ(Listing(), std::set<std::string>{"x.png"});
}

// A set holds its files until Publish; the files held before the last are parked under
// temporary names (.NAME.kfpbm-XXXXXX), so that only one descriptor stays open.
TEST_F(OutputFileTest, ASetPublishesItsFilesTogetherOrNotAtAll) {
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "published" : "dropped");
    {
      kfpbm::OutputSet set;
      for (const char* name : {"a-1.png", "a-2.png", "a-3.png"}) {
        auto file = std::make_unique<kfpbm::OutputFile>(P(name));
        file->Write(name, 7);
        file->Complete();
        set.Hold(std::move(file));
      }
      std::set<std::string> waiting = Listing();
      EXPECT_EQ(waiting.size(), unnamed_ ? 2u : 3u);
      for (const std::string& name : waiting) EXPECT_EQ(name.rfind(".a-", 0), 0u) << name;
      if (publish) set.Publish();
    }
    if (publish) {
      EXPECT_EQ(Listing(), (std::set<std::string>{"a-1.png", "a-2.png", "a-3.png"}));
      EXPECT_EQ(Read(P("a-2.png")), "a-2.png");
    } else {
      EXPECT_EQ(Listing(), std::set<std::string>{});
    }
  }
}

// Publish calls its announce (where the report writes its line) once every file is
// complete and before any has its name, with the id each will have under it and the id
// of what that name holds; when the announce throws, nothing is named.
TEST_F(OutputFileTest, ASetAnnouncesItsFilesBeforeAnyIsNamed) {
  auto idOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return kfpbm::FileIdText(st);
  };
  std::ofstream(P("a-1.png")) << "old";
  const std::string oldId = idOf(P("a-1.png"));
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "announce throws" : "announced");
    kfpbm::OutputSet set;
    for (const char* name : {"a-1.png", "a-2.png"}) {
      auto file = std::make_unique<kfpbm::OutputFile>(P(name));
      file->Write(name, 7);
      file->Complete();
      set.Hold(std::move(file));
    }
    std::string announced;
    auto announce = [&] {
      EXPECT_EQ(Read(P("a-1.png")), "old");
      EXPECT_FALSE(fs::exists(P("a-2.png")));
      EXPECT_EQ(set.FirstIdUnderFinalName(), oldId);
      EXPECT_EQ(set.Bytes(), 14u);
      announced = set.FirstId();
      if (fails) throw std::runtime_error("the report is full");
    };
    if (fails) {
      EXPECT_THROW(set.Publish(announce), std::runtime_error);
      continue;
    }
    set.Publish(announce);
    EXPECT_EQ(idOf(P("a-1.png")), announced);
    EXPECT_NE(announced, oldId);
    EXPECT_EQ(Read(P("a-2.png")), "a-2.png");
  }
  EXPECT_EQ(Listing(), (std::set<std::string>{"a-1.png", "a-2.png"}));
}

// A closed pipe ends kfpbm as SIGPIPE ends a program, though kfpbm ignores SIGPIPE to see
// every other write fail; what is being written goes first, a parked file included.
TEST_F(OutputFileTest, EndingAsAClosedPipeRemovesWhatIsUnfinished) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kfpbm::TakeWriteFailuresAsErrors();
    kfpbm::OutputFile parked(P("a-1.png")), open(P("a-2.png"));
    parked.Write("x", 1);
    parked.Complete();
    parked.Park();
    open.Write("y", 1);
    // The parked file under its temporary name, and the open one where it has a name too.
    if (Listing().size() != (unnamed_ ? 1u : 2u)) _exit(2);
    kfpbm::EndAsClosedPipe();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(Listing(), std::set<std::string>{});
}

// Job threads name their outputs at once; an interrupt waits for the namings under way,
// lets none follow and removes every temporary, however many threads keep naming: what
// is left is whole files under their final names.
TEST_F(OutputFileTest, AnInterruptAmidManyNamingsLeavesOnlyWholeFiles) {
  constexpr size_t kSize = 4096;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kfpbm::SignalWatch watch;
    std::atomic<int> ready{0};  // threads that have named each of their files a few times
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string body(kSize, static_cast<char>('a' + t));
        for (int i = 0;; ++i) {
          // Four names taken in turn: most namings replace a file, by way of a temporary.
          std::string name = "t";
          name += std::to_string(t);
          name += '-';
          name += std::to_string(i % 4);
          name += ".png";
          kfpbm::OutputSet set;
          auto file = std::make_unique<kfpbm::OutputFile>(P(name));
          file->Write(body.data(), body.size());
          file->Complete();
          set.Hold(std::move(file));
          set.Publish();
          if (i == 20 && ++ready == 8) kill(getpid(), SIGTERM);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    _exit(3);
  }
  int status = 0;
  pid_t ended = 0;
  for (int waits = 0; waits < 200 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++waits) usleep(50000);
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the interrupt did not end the namings within 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  std::set<std::string> left = Listing();
  EXPECT_EQ(left.size(), 32u);
  for (const std::string& name : left)
    EXPECT_EQ(Read(P(name)), std::string(kSize, static_cast<char>('a' + (name[1] - '0')))) << name;
}

}  // namespace
