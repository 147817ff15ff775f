// The instance lock and request socket, with real files, sockets and processes.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/instance_requests.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The identifier becomes a folder name under each base folder, as in the expected paths below.
constexpr std::string_view kId = "com.example.app";

// ---- places ------------------------------------------------------------------------------------

struct PlacesCase {
  const char* name;
  // As the cases fill it: home first, the state folder third and the runtime folder fourth; every
  // case leaves the second empty.
  UserEnvironment env;
  // Empty when no places can be found; the test then checks only that none came back.
  std::optional<InstancePlaces> places;
};

void PrintTo(const PlacesCase& c, std::ostream* os) {
  *os << c.name;
}

class Places : public testing::TestWithParam<PlacesCase> {};

TEST_P(Places, LockInTheStateFolderSocketInTheRuntimeFolderWhenThereIsOne) {
  auto got = instance_places(GetParam().env, kId);
  const auto& want = GetParam().places;
  // Both sides must agree on whether places exist before any field is compared, so an empty result
  // is never dereferenced.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->lock_file, want->lock_file);
  EXPECT_EQ(got->socket_file, want->socket_file);
  EXPECT_EQ(got->private_socket_folder, want->private_socket_folder);
}

// The cases trace the fallbacks: with the runtime folder "/run/user/1" the socket goes there in a
// private folder; a relative, empty or too long runtime folder counts as none, and the socket goes
// beside the lock; "/run/" plus 100 characters plus "/com.example.app/instance.sock" comes to 135
// bytes, beyond the 107 a socket path can take.
INSTANTIATE_TEST_SUITE_P(
    Linux, Places,
    testing::Values(PlacesCase{"runtime folder",
                               {"/h", std::nullopt, "/s", "/run/user/1"},
                               InstancePlaces{"/s/com.example.app/instance.lock",
                                              "/run/user/1/com.example.app/instance.sock", true}},
                    PlacesCase{
                        "no runtime folder",
                        {"/h", std::nullopt, std::nullopt, std::nullopt},
                        InstancePlaces{"/h/.local/state/com.example.app/instance.lock",
                                       "/h/.local/state/com.example.app/instance.sock", false}},
                    PlacesCase{"relative runtime folder counts as none",
                               {"/h", std::nullopt, "/s", "run"},
                               InstancePlaces{"/s/com.example.app/instance.lock",
                                              "/s/com.example.app/instance.sock", false}},
                    PlacesCase{"empty runtime folder counts as none",
                               {"/h", std::nullopt, "/s", ""},
                               InstancePlaces{"/s/com.example.app/instance.lock",
                                              "/s/com.example.app/instance.sock", false}},
                    PlacesCase{"runtime folder too long for a socket: beside the lock",
                               {"/h", std::nullopt, "/s", "/run/" + std::string(100, 'r')},
                               InstancePlaces{"/s/com.example.app/instance.lock",
                                              "/s/com.example.app/instance.sock", false}},
                    PlacesCase{"no home and no state folder",
                               {std::nullopt, std::nullopt, std::nullopt, "/r"},
                               std::nullopt}),
    [](const auto& param_info) {
      // gtest accepts only letters, digits and underscores in test names, so "runtime folder"
      // becomes "runtime_folder".
      std::string s = param_info.param.name;
      for (auto& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

// A home so long that no socket path under it fits, and no runtime folder: the socket goes to a
// short folder of the user's own under /tmp, one per lock, so that it always fits.
TEST(Places, ALongHomeWithoutARuntimeFolderGetsAShortSocketOfItsOwn) {
  // A 96-character home plus "/.local/state/com.example.app/instance.sock" comes to 139 bytes,
  // which is too long for any socket path under it.
  const std::string home = "/home/" + std::string(90, 'h');
  const std::string other_home = "/home/" + std::string(90, 'o');
  auto places = instance_places({home, std::nullopt, std::nullopt, std::nullopt}, kId);
  auto again = instance_places({home, std::nullopt, std::nullopt, std::nullopt}, kId);
  auto other = instance_places({other_home, std::nullopt, std::nullopt, std::nullopt}, kId);
  ASSERT_TRUE(places && again && other);
  EXPECT_EQ(places->lock_file, home + "/.local/state/com.example.app/instance.lock");
  EXPECT_TRUE(places->private_socket_folder);
  // The folder is named after the effective uid, so each user has one of their own; the file name
  // inside depends on the lock, which is why the same home gives the same socket and another home
  // gives a different one.
  EXPECT_EQ(places->socket_file.parent_path(), "/tmp/vellomire-" + std::to_string(::geteuid()));
  EXPECT_LE(places->socket_file.native().size(), max_socket_path_length());
  EXPECT_EQ(places->socket_file, again->socket_file);
  EXPECT_NE(places->socket_file, other->socket_file);
  // sockaddr_un holds 108 bytes of path on Linux, and one of them goes to the terminating NUL.
  EXPECT_EQ(max_socket_path_length(), 107u);
}

// ---- requests ----------------------------------------------------------------------------------

struct JudgeCase {
  // The bytes read so far on one connection.
  std::string received;
  // Whether the peer has closed its end, so that no more bytes will come.
  bool ended;
  RequestState state;
};

TEST(Requests, OnlyExactlyTheOpenLineIsTheRequest) {
  // A prefix of the request waits for more bytes until the peer ends, and is then ignored;
  // anything after the newline, a carriage return, other case or an embedded NUL is ignored at
  // once.
  const JudgeCase cases[] = {
      {"", false, RequestState::Incomplete},
      {"o", false, RequestState::Incomplete},
      {"open", false, RequestState::Incomplete},
      {"open\n", false, RequestState::Open},
      {"open\n", true, RequestState::Open},
      {"open", true, RequestState::Ignored},
      {"", true, RequestState::Ignored},
      {"open\nx", false, RequestState::Ignored},
      {"open\r\n", false, RequestState::Ignored},
      {"OPEN\n", false, RequestState::Ignored},
      {"quit\n", false, RequestState::Ignored},
      {std::string("op\0n\n", 5), false, RequestState::Ignored},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_request(c.received, c.ended), c.state)
        << '"' << c.received << "\" ended " << c.ended;
}

TEST(Requests, OneOpenActsPerWindowHoweverManyArrive) {
  // A fixed time point, so that the test does not depend on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Arrival {
    std::chrono::milliseconds at;
    bool admitted;
  };
  // Traced with a 2 s window: 0 ms is admitted, and everything up to 1999 ms is refused; 2000 ms
  // opens the next window. Refused arrivals do not extend a window, so 10 000 ms is admitted, 11
  // 999 ms is refused and 12 000 ms is admitted again.
  const Arrival arrivals[] = {{0ms, true},       {0ms, false},    {1ms, false},    {1999ms, false},
                              {2000ms, true},    {2001ms, false}, {3999ms, false}, {10'000ms, true},
                              {11'999ms, false}, {12'000ms, true}};
  RequestWindow window(2s);
  for (const auto& a : arrivals) EXPECT_EQ(window.admit(t0 + a.at), a.admitted) << a.at.count();
}

// ---- claims ------------------------------------------------------------------------------------

struct Folders {
  TempDir dir;
  // Only "state" and "runtime" are created, never "runtime/app", so each claim must make the
  // socket folder itself.
  InstancePlaces places{dir / "state/instance.lock", dir / "runtime/app/instance.sock", true};
  Folders() {
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "runtime");
  }
};

// Short timings, so that paths that wait for an answer end quickly in tests.
ClaimTimings quick() {
  return {200ms, 10ms};
}

SoleInstance claim_sole(const InstancePlaces& places) {
  // EXPECT is used rather than ASSERT, because ASSERT only works in functions that return void.
  auto claim = xdg::claim_or_hand_over(places, kOpenRequest, quick());
  EXPECT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_TRUE(std::holds_alternative<SoleInstance>(*claim));
  return std::get<SoleInstance>(std::move(*claim));
}

// What the instance reads from its next connection, waiting for it (the listener is non-blocking).
RequestState next_request(const SoleInstance& sole) {
  // Polls for up to about 1 s for a connection, then for up to about 1 s more for its request, at
  // 2 ms a try, because the listener does not block.
  for (int i = 0; i < 500; ++i) {
    if (auto fd = accept_connection(sole.listener.fd())) {
      // A connection that accept_connection took but closed unread, as for another user's in the
      // last test, counts as ignored.
      if (!fd->valid()) return RequestState::Ignored;
      std::string received;
      for (int j = 0; j < 500; ++j) {
        auto state = read_request(fd->get(), received);
        if (state != RequestState::Incomplete) return state;
        std::this_thread::sleep_for(2ms);
      }
      return RequestState::Incomplete;
    }
    std::this_thread::sleep_for(2ms);
  }
  return RequestState::Incomplete;
}

TEST(Claim, TheFirstBecomesTheInstanceInAPrivateFolderAndTheNextHandsItTheRequest) {
  Folders f;
  auto sole = claim_sole(f.places);
  ASSERT_TRUE(sole.lock.held());
  ASSERT_TRUE(sole.listener.listening()) << sole.listener_error.value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(f.places.socket_file.parent_path().c_str(), &st), 0);
  // Only the owner may enter the folder, and the socket grants nothing to group or others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(f.places.socket_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A second claim in this very process uses a lock of its own, so it meets the first.
  auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*next));
  // The lock is held by this same process, so the instance that was found reports our own pid.
  EXPECT_EQ(std::get<HandedOver>(*next).pid, ::getpid());
  EXPECT_EQ(next_request(sole), RequestState::Open);
}

TEST(Claim, AnOpenSocketFolderOfOursIsMadePrivate) {
  Folders f;
  fs::create_directories(f.places.socket_file.parent_path());
  // A folder that already exists with open permissions must be tightened to 0700, not left as it
  // was.
  ASSERT_EQ(::chmod(f.places.socket_file.parent_path().c_str(), 0755), 0);
  auto sole = claim_sole(f.places);
  struct stat st {};
  ASSERT_EQ(::stat(f.places.socket_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Claim, ASocketFileLeftBehindIsReplaced) {
  Folders f;
  // What a killed instance leaves: a socket file that nobody listens on.
  fs::create_directories(f.places.socket_file.parent_path());
  {
    // Binding and then closing leaves the socket file on disk with no listener, since closing does
    // not unlink it.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field can hold; the value-initialised address keeps
    // the final NUL.
    std::strncpy(address.sun_path, f.places.socket_file.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  ASSERT_TRUE(fs::exists(f.places.socket_file));
  auto sole = claim_sole(f.places);
  ASSERT_TRUE(sole.listener.listening()) << sole.listener_error.value_or("");
  auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
  ASSERT_TRUE(next && std::holds_alternative<HandedOver>(*next));
  EXPECT_EQ(next_request(sole), RequestState::Open);
}

TEST(Claim, TheLockGoesWithTheProcessHoweverItEnds) {
  Folders f;
  // The pipe makes the parent wait until the child has tried the lock, so the busy check below
  // cannot run first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = xdg::try_lock(f.places.lock_file);
    // The outer result carries an error, and the inner one tells whether the lock was taken; 'y'
    // is written only when both succeed.
    const char held = lock && *lock ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, 'y');

  // No error, yet no lock: the child holds it.
  auto busy = xdg::try_lock(f.places.lock_file);
  ASSERT_TRUE(busy.has_value()) << busy.error();
  EXPECT_FALSE(busy->has_value());

  ::kill(child, SIGKILL);
  int status = 0;
  // SIGKILL runs no cleanup in the child, yet the lock comes free once the child has been reaped,
  // because the lock ends with the process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto released = xdg::try_lock(f.places.lock_file);
  ASSERT_TRUE(released.has_value()) << released.error();
  EXPECT_TRUE(released->has_value());
}

TEST(Claim, AReleasedLockLetsTheNextStartBecomeTheInstance) {
  Folders f;
  auto sole = claim_sole(f.places);
  // Closing the listener also removes its socket file, so a later start does not find a stale one.
  sole.listener.close();
  EXPECT_FALSE(fs::exists(f.places.socket_file));
  sole.lock.release();
  auto next = claim_sole(f.places);
  EXPECT_TRUE(next.lock.held());
}

TEST(Claim, AHeldLockWithNobodyListeningEndsInNoAnswer) {
  Folders f;
  auto sole = claim_sole(f.places);
  sole.listener.close();  // an instance on its way out
  // The lock is taken but nobody answers on the socket, so the claim ends with an error rather
  // than starting a second instance.
  auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, ClaimError::NoAnswer);
}

// A lock file that cannot be used let every start become an instance. Now the socket decides:
// the first start runs without the lock and listens; the next ones hand over to it.
struct UnusableLockCase {
  const char* name;
  // Puts something unusable where the lock file should be; the second path is a target for the
  // link case to point at.
  void (*make)(const fs::path& lock, const fs::path& elsewhere);
  // Text expected within the claim's lock_error.
  const char* reason;
};

void PrintTo(const UnusableLockCase& c, std::ostream* os) {
  *os << c.name;
}

class UnusableLock : public testing::TestWithParam<UnusableLockCase> {};

TEST_P(UnusableLock, TheFirstStartRunsWithoutItAndTheNextOnesHandOver) {
  // A null maker marks the one case that cannot be set up as root.
  if (GetParam().make == nullptr) GTEST_SKIP() << "permissions do not bind root";
  Folders f;
  GetParam().make(f.places.lock_file, f.dir / "elsewhere");
  auto first = claim_sole(f.places);
  EXPECT_FALSE(first.lock.held());
  ASSERT_TRUE(first.lock_error);
  EXPECT_NE(first.lock_error->find(GetParam().reason), std::string::npos) << *first.lock_error;
  ASSERT_TRUE(first.listener.listening()) << first.listener_error.value_or("");
  EXPECT_EQ(first.socket_file, f.places.socket_file);

  // Each later start, in this same process, hands over to the lockless first instance and delivers
  // exactly one open request.
  for (int start = 0; start < 4; ++start) {
    auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
    ASSERT_TRUE(next.has_value()) << next.error().message;
    ASSERT_TRUE(std::holds_alternative<HandedOver>(*next));
    EXPECT_EQ(std::get<HandedOver>(*next).pid, ::getpid());
    EXPECT_EQ(next_request(first), RequestState::Open);
  }
  // The link's target was never created, so opening the lock did not follow the link.
  EXPECT_FALSE(fs::exists(f.dir / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, UnusableLock,
    testing::Values(
        UnusableLockCase{"Fifo",
                         [](const fs::path& lock, const fs::path&) {
                           ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                         },
                         "not a regular file"},
        UnusableLockCase{
            "Folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); },
            "Is a directory"},
        UnusableLockCase{"Link",
                         [](const fs::path& lock, const fs::path& elsewhere) {
                           // The target does not exist; the expected text is what open reports for
                           // a final link it was told not to follow.
                           fs::create_symlink(elsewhere, lock);
                         },
                         "Too many levels of symbolic links"},
        UnusableLockCase{
            "Unreadable",
            ::geteuid() == 0
                ? nullptr
                : +[](const fs::path& lock,
                      const fs::
                          path&) { UniqueFd(::open(lock.c_str(), O_CREAT | O_WRONLY, 0000)); },
            "Permission denied"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- a socket folder that another user took first ------------------------------------------

// The uid of a user that is not us, made with useradd the first time; none without root.
std::optional<uid_t> another_user() {
  // Only root can add a user, so other callers get none and the tests that need one are skipped.
  if (::geteuid() != 0) return std::nullopt;
  constexpr const char* kName = "vellomire-other";
  if (::getpwnam(kName) == nullptr)
    (void)std::system(
        "useradd --system --no-create-home --shell /usr/sbin/nologin "
        "vellomire-other >/dev/null 2>&1");
  // Looked up again, because useradd may have failed; then there is no other uid.
  const passwd* user = ::getpwnam(kName);
  if (user == nullptr) return std::nullopt;
  return user->pw_uid;
}

// lstat reads the owner of a link itself, not of its target.
uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

struct TakenFolderCase {
  const char* name;
  void (*make)(const fs::path& folder, const fs::path& elsewhere);
};

void PrintTo(const TakenFolderCase& c, std::ostream* os) {
  *os << c.name;
}

class TakenSocketFolder : public testing::TestWithParam<TakenFolderCase> {};

TEST_P(TakenSocketFolder, TheInstanceListensInAFolderOfItsOwnThatLaterStartsFind) {
  const auto other = another_user();
  if (!other) GTEST_SKIP() << "needs root to make another user";
  Folders f;
  // Shared by all users, as /tmp is.
  ASSERT_EQ(::chmod((f.dir / "runtime").c_str(), 01777), 0);
  // The usual socket folder, runtime/app, which the maker puts in the other user's hands.
  const fs::path usual = f.places.socket_file.parent_path();
  fs::create_directories(f.dir / "elsewhere");
  GetParam().make(usual, f.dir / "elsewhere");
  // lchown changes the link itself in the Link case, so the link is owned by the other user as
  // well.
  ASSERT_EQ(::lchown(usual.c_str(), *other, *other), 0);

  std::optional<fs::path> socket;
  // Each run's instance is destroyed at the end of its iteration, so the second run claims afresh
  // and must find the folder the first one made.
  for (int run = 0; run < 2; ++run) {
    auto first = claim_sole(f.places);
    EXPECT_TRUE(first.lock.held());
    ASSERT_TRUE(first.listener.listening()) << first.listener_error.value_or("");
    const fs::path folder = first.socket_file.parent_path();
    // The fallback folder sits beside the usual one, in the same shared parent, and is named with
    // the "app-" prefix.
    EXPECT_EQ(folder.parent_path(), usual.parent_path());
    EXPECT_TRUE(folder.filename().native().starts_with("app-")) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A later run finds its folder again, rather than making one more each time.
    if (socket) {
      EXPECT_EQ(first.socket_file, *socket);
    }
    socket = first.socket_file;

    for (int start = 0; start < 3; ++start) {
      auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
      ASSERT_TRUE(next.has_value()) << next.error().message;
      ASSERT_TRUE(std::holds_alternative<HandedOver>(*next));
      EXPECT_EQ(next_request(first), RequestState::Open);
    }
  }
  // What the other user made is left as it was.
  EXPECT_EQ(owner_of(usual), *other);
  // Nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Takers, TakenSocketFolder,
    testing::Values(TakenFolderCase{"Folder",
                                    [](const fs::path& folder, const fs::path&) {
                                      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
                                      // mkdir's mode is masked by the umask, so chmod makes the
                                      // folder 0777 for certain.
                                      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
                                    }},
                    TakenFolderCase{"Link",
                                    [](const fs::path& folder, const fs::path& elsewhere) {
                                      fs::create_symlink(elsewhere, folder);
                                    }},
                    TakenFolderCase{"File",
                                    [](const fs::path& folder, const fs::path&) {
                                      // The temporary UniqueFd closes at once, leaving an empty
                                      // file in the folder's place.
                                      UniqueFd(::open(folder.c_str(), O_CREAT | O_WRONLY, 0644));
                                    }}),
    [](const auto& p) { return std::string(p.param.name); });

// The record beside the lock is read as any outside file, and what it names must be a folder
// of ours beside the usual one: anything else is passed over for a new folder.
TEST(TakenSocketFolder, ARecordThatNamesNoFolderOfOursIsNotFollowed) {
  const auto other = another_user();
  if (!other) GTEST_SKIP() << "needs root to make another user";
  Folders f;
  const fs::path usual = f.places.socket_file.parent_path();
  ASSERT_EQ(::mkdir(usual.c_str(), 0700), 0);
  ASSERT_EQ(::lchown(usual.c_str(), *other, *other), 0);
  const fs::path theirs = usual.parent_path() / "app-theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), *other, *other), 0);
  // The record beside the lock names the socket folder; here it points at the other user's folder.
  const fs::path record = f.places.lock_file.parent_path() / "instance.socket";
  test::write_file(record, (theirs / "instance.sock").native() + "\n");

  auto first = claim_sole(f.places);
  ASSERT_TRUE(first.listener.listening()) << first.listener_error.value_or("");
  EXPECT_NE(first.socket_file.parent_path(), theirs);
  // The claim neither listens in the other user's folder nor leaves anything there.
  EXPECT_TRUE(fs::is_empty(theirs));
  // The claim rewrites the record with its own socket path, followed by a newline.
  EXPECT_EQ(test::read_file(record), first.socket_file.native() + "\n");

  // A FIFO in the record's place is passed over too, without waiting for a writer.
  first = SoleInstance{};
  fs::remove(record);
  // A FIFO in the record's place, which a plain open for reading would block on.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  auto again = claim_sole(f.places);
  ASSERT_TRUE(again.listener.listening()) << again.listener_error.value_or("");
}

TEST(Claim, AnInstanceWithoutTheLockIsFoundByAStartThatCouldTakeIt) {
  Folders f;
  // With a FIFO where the lock should be, the first start runs without the lock.
  ASSERT_EQ(::mkfifo(f.places.lock_file.c_str(), 0600), 0);
  auto first = claim_sole(f.places);
  ASSERT_FALSE(first.lock.held());
  // The lock file is usable again (someone removed the FIFO): the running one still answers.
  fs::remove(f.places.lock_file);
  // This start could take the lock now, yet it hands over to the running instance instead of
  // becoming a second one.
  auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*next));
  EXPECT_EQ(next_request(first), RequestState::Open);
}

// Many connections the instance has not taken yet (a crowd of idle peers) wait in the backlog;
// a real start is not refused behind them.
TEST(Claim, AStartIsNotRefusedBehindACrowdOfWaitingConnections) {
  Folders f;
  auto sole = claim_sole(f.places);
  std::vector<UniqueFd> crowd;
  // Each non-blocking connect must succeed; on a full backlog it would fail with EAGAIN, so the
  // listener must take at least 300 waiting connections.
  for (int i = 0; i < 300; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, f.places.socket_file.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << i << ": " << std::strerror(errno);
    crowd.push_back(std::move(fd));
  }
  // The real start still gets through to the instance behind all 300 idle connections.
  auto next = xdg::claim_or_hand_over(f.places, kOpenRequest, quick());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*next));
}

// The socket in the short folder under /tmp: made 0700 and the user's, and served there.
TEST(Claim, TheShortSocketFolderIsPrivateAndServed) {
  Folders f;
  // A state folder over 100 characters long, so that the socket cannot fit under it and goes to
  // the short folder under /tmp.
  const fs::path long_state = f.dir / std::string(100, 's');
  fs::create_directories(long_state);
  auto places =
      instance_places({std::nullopt, std::nullopt, long_state.string(), std::nullopt}, kId);
  ASSERT_TRUE(places);
  // The lock's folder is made by the test; the socket's folder is left for the claim to make.
  fs::create_directories(places->lock_file.parent_path());
  auto sole = claim_sole(*places);
  ASSERT_TRUE(sole.listener.listening()) << sole.listener_error.value_or("");
  EXPECT_EQ(sole.socket_file, places->socket_file);
  struct stat st {};
  ASSERT_EQ(::lstat(places->socket_file.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto next = xdg::claim_or_hand_over(*places, kOpenRequest, quick());
  ASSERT_TRUE(next && std::holds_alternative<HandedOver>(*next));
  EXPECT_EQ(next_request(sole), RequestState::Open);
}

TEST(Claim, ASocketPathTooLongLeavesTheInstanceWithoutAListener) {
  Folders f;
  InstancePlaces places = f.places;
  // A folder name of 120 characters alone is more than a socket path can hold.
  places.socket_file = f.dir / std::string(120, 'x') / "instance.sock";
  places.private_socket_folder = false;
  auto sole = claim_sole(places);
  // The lock is still taken: a socket that cannot be made leaves the instance running, but unable
  // to receive requests.
  EXPECT_TRUE(sole.lock.held());
  EXPECT_FALSE(sole.listener.listening());
  ASSERT_TRUE(sole.listener_error);
  EXPECT_NE(sole.listener_error->find("too long"), std::string::npos);
}

TEST(Requests, PartsAreGatheredAndAnythingElseIsIgnored) {
  Folders f;
  auto sole = claim_sole(f.places);
  auto connect = [&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, f.places.socket_file.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };

  {  // in two parts
    auto client = connect();
    auto server = accept_connection(sole.listener.fd());
    ASSERT_TRUE(server && server->valid());
    std::string received;
    ASSERT_EQ(::send(client.get(), "op", 2, 0), 2);
    // Two bytes are a prefix of the request, so more is awaited; the second part completes it in
    // the same buffer.
    EXPECT_EQ(read_request(server->get(), received), RequestState::Incomplete);
    ASSERT_EQ(::send(client.get(), "en\n", 3, 0), 3);
    EXPECT_EQ(read_request(server->get(), received), RequestState::Open);
  }
  {  // a part, then the end
    auto client = connect();
    auto server = accept_connection(sole.listener.fd());
    ASSERT_TRUE(server && server->valid());
    std::string received;
    ASSERT_EQ(::send(client.get(), "ope", 3, 0), 3);
    // Closing the client ends the stream, so the partial "ope" can never be completed and is
    // ignored.
    client.reset();
    EXPECT_EQ(read_request(server->get(), received), RequestState::Ignored);
  }
  {  // a long stream: judged on its first bytes, never gathered
    auto client = connect();
    auto server = accept_connection(sole.listener.fd());
    ASSERT_TRUE(server && server->valid());
    const std::string flood(4096, 'o');
    ASSERT_EQ(::send(client.get(), flood.data(), flood.size(), 0), 4096);
    std::string received;
    EXPECT_EQ(read_request(server->get(), received), RequestState::Ignored);
    // The server reads no more than one byte past the request's length, however much the peer
    // sends.
    EXPECT_LE(received.size(), kOpenRequest.size() + 1);
  }
  // Nothing waits now.
  EXPECT_FALSE(accept_connection(sole.listener.fd()).has_value());
}

TEST(Requests, AnotherUsersConnectionIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Folders f;
  auto sole = claim_sole(f.places);
  // The way there open to anyone, so that only the peer check stands.
  for (const auto& folder : {f.dir.path(), f.dir / "runtime", f.places.socket_file.parent_path()})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The socket is writable by anyone, so the connection is refused only by checking who the peer
  // is.
  ASSERT_EQ(::chmod(f.places.socket_file.c_str(), 0666), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Switches to a different gid and uid, the group first, since after giving up root the group
    // can no longer be changed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, f.places.socket_file.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      ::_exit(3);
    // MSG_NOSIGNAL makes a closed peer an error code rather than a SIGPIPE that would kill the
    // child.
    if (::send(fd.get(), "open\n", 5, MSG_NOSIGNAL) != 5) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A non-zero code names the step that failed in the child: 2 for the switch, 3 for connect and 4
  // for send.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the stranger could not even send";

  auto accepted = accept_connection(sole.listener.fd());
  ASSERT_TRUE(accepted.has_value());
  // The connection was accepted and then closed without being read: an invalid descriptor marks it
  // as refused.
  EXPECT_FALSE(accepted->valid());
}

}  // namespace
}  // namespace vellomire::platform
