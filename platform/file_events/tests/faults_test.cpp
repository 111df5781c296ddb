// Failures of the kernel calls, injected behind the seam on a real tree.
#include <cerrno>

#include "kernel.hpp"
#include "live.hpp"
#include "watcher_impl.hpp"

namespace {

using namespace file_events_test;
using qor_file_events::detail::Kernel;

// The system's calls, with hooks that may answer in their place.
class FaultKernel final : public Kernel {
 public:
  std::function<int()> on_init;
  // Returns a negated errno to fail the call, 0 to let it through.
  std::function<int(const std::string&)> on_add;
  // Returns true when it filled the read itself (`n` bytes, or -errno).
  std::function<bool(int fd, std::span<std::byte>, long& n)> on_read;

  int init() override { return on_init ? on_init() : real->init(); }
  int add_watch(int fd, const std::string& path, std::uint32_t mask) override {
    if (on_add) {
      if (int r = on_add(path); r != 0) return r;
    }
    return real->add_watch(fd, path, mask);
  }
  int remove_watch(int fd, int wd) override { return real->remove_watch(fd, wd); }
  long read(int fd, std::span<std::byte> buffer) override {
    long n = 0;
    if (on_read && on_read(fd, buffer, n)) return n;
    return real->read(fd, buffer);
  }

  std::shared_ptr<Kernel> real = qor_file_events::detail::system_kernel();
};

class Faults : public LiveTree {
 protected:
  void start_with(std::shared_ptr<FaultKernel> k) {
    auto w = qor_file_events::detail::create_watcher(k, got.handler(), Options{.clock = clock});
    ASSERT_TRUE(w) << w.error().message();
    watcher.emplace(std::move(*w));
    auto r = watcher->watch(lib.string(), Mode::recursive);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::shared_ptr<FaultKernel> kernel = std::make_shared<FaultKernel>();
};

TEST_F(Faults, WatchLimitIsReportedAndOtherFoldersStillDeliver) {
  fs::create_directories(lib / "a/deep");
  fs::create_directories(lib / "b/inner");
  fs::create_directories(lib / "c");
  kernel->on_add = [this](const std::string& p) {
    return p.starts_with((lib / "b").string()) ? -ENOSPC : 0;
  };
  start_with(kernel);
  auto errors = got.errors();
  ASSERT_EQ(errors.size(), 1u) << got.dump();  // one report, not one per folder
  EXPECT_EQ(errors[0].code(), "watch_limit");
  EXPECT_EQ(errors[0].path(), (lib / "b").string());
  EXPECT_NE(errors[0].message().find("fs.inotify.max_user_watches"), std::string::npos)
      << errors[0].message();

  touch(lib / "a/deep/x.jpg");
  touch(lib / "c/y.jpg");
  expect_event(Kind::create, lib / "a/deep/x.jpg");
  expect_event(Kind::create, lib / "c/y.jpg");

  // A folder made later past the limit is reported the same way.
  fs::create_directories(lib / "b2");
  kernel->on_add = [](const std::string&) { return -ENOSPC; };
  fs::create_directories(lib / "c/new");
  EXPECT_TRUE(got.wait_for([](const std::vector<Result>& rs) {
    int n = 0;
    for (const auto& r : rs) n += !r && r.error().kind() == ErrorKind::watch_limit;
    return n >= 2;
  })) << got.dump();
  touch(lib / "a/deep/z.jpg");
  expect_event(Kind::create, lib / "a/deep/z.jpg");
}

TEST_F(Faults, InstanceLimitNamesTheSetting) {
  kernel->on_init = [] { return -EMFILE; };
  auto w = qor_file_events::detail::create_watcher(kernel, got.handler(), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "instance_limit");
  EXPECT_NE(w.error().message().find("fs.inotify.max_user_instances"), std::string::npos);
}

TEST_F(Faults, FolderVanishingWhileWalkedIsPassedOver) {
  fs::create_directories(lib / "a/gone/below");
  fs::create_directories(lib / "b");
  kernel->on_add = [this](const std::string& p) {
    if (p == (lib / "a/gone").string()) fs::remove_all(p);
    return 0;
  };
  start_with(kernel);
  EXPECT_TRUE(got.errors().empty()) << got.dump();
  touch(lib / "b/x.jpg");
  expect_event(Kind::create, lib / "b/x.jpg");
}

TEST_F(Faults, FailedReadIsAnErrorAndStopStillWorks) {
  std::atomic<bool> fail{false};
  kernel->on_read = [&](int, std::span<std::byte>, long& n) {
    if (!fail) return false;
    n = -EIO;
    return true;
  };
  start_with(kernel);
  fail = true;
  touch(lib / "x.jpg");
  ASSERT_TRUE(got.wait_for([](const std::vector<Result>& rs) { return !rs.empty() && !rs.back(); }))
      << got.dump();
  EXPECT_EQ(got.errors().back().kind(), ErrorKind::read_failed);
  EXPECT_EQ(got.errors().back().os_error(), EIO);
  watcher->stop();
}

TEST_F(Faults, OverflowWalksAgainSoLostFoldersAreWatched) {
  fs::create_directories(lib / "old");
  std::atomic<bool> lose{false};
  std::atomic<bool> overflow{false};
  kernel->on_read = [&](int fd, std::span<std::byte> buf, long& n) {
    if (overflow.exchange(false)) {
      // Everything queued is lost, as when the kernel's queue overflows.
      while (kernel->real->read(fd, buf) > 0) {
      }
      auto rec = records({{-1, IN_Q_OVERFLOW}});
      std::memcpy(buf.data(), rec.data(), rec.size());
      n = static_cast<long>(rec.size());
      return true;
    }
    if (!lose) return false;
    while (kernel->real->read(fd, buf) > 0) {
    }
    n = -EAGAIN;
    return true;
  };
  start_with(kernel);
  lose = true;
  // Made and renamed while records are lost: the table would miss the new
  // folder and keep the old name.
  fs::create_directories(lib / "new/inner");
  fs::rename(lib / "old", lib / "renamed");
  lose = false;
  overflow = true;
  touch(lib / "poke");
  ASSERT_TRUE(got.wait_for([](const std::vector<Result>& rs) {
    for (const auto& r : rs) {
      if (r && r->needs_rescan) return true;
    }
    return false;
  })) << got.dump();
  touch(lib / "new/inner/a.jpg");
  touch(lib / "renamed/b.jpg");
  expect_event(Kind::create, lib / "new/inner/a.jpg");
  expect_event(Kind::create, lib / "renamed/b.jpg");
  for (const Event& e : got.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.find("/old/"), std::string::npos) << describe(e);
  }
}

}  // namespace

namespace {

TEST_F(Faults, FolderRenamedWhileItsWalkRunsIsWatchedUnderItsNewName) {
  fs::create_directories(outside / "trip");
  for (int i = 0; i < 5; ++i) fs::create_directories(outside / fmt::format("trip/sub{}/inner", i));
  std::atomic<bool> renamed{false};
  // The copy is renamed just as the walk reaches the folders inside it.
  kernel->on_add = [this, &renamed](const std::string& p) {
    if (p.starts_with((lib / "tmp").string() + "/") && !renamed.exchange(true)) {
      fs::rename(lib / "tmp", lib / "final");
    }
    return 0;
  };
  start_with(kernel);
  // Moved in whole: a copy still running when its folder is renamed away
  // would fail half-way and leave nothing for the walk to find.
  fs::rename(outside / "trip", lib / "tmp");
  expect_event(Kind::create, lib / "tmp");
  EXPECT_TRUE(got.wait_for([&](const std::vector<Result>& rs) {
    for (const auto& r : rs) {
      if (r && r->detail == Detail::rename && r->paths.back() == (lib / "final").string())
        return true;
    }
    return false;
  })) << got.dump();
  ASSERT_TRUE(renamed);
  for (int i = 0; i < 5; ++i) {
    touch(lib / fmt::format("final/sub{}/inner/new.jpg", i));
    expect_event(Kind::create, lib / fmt::format("final/sub{}/inner/new.jpg", i));
  }
  EXPECT_TRUE(got.errors().empty()) << got.dump();
}

}  // namespace
