/*
 * Starts a dbus-daemon as a child process and answers Inhibit and Uninhibit calls on it from a
 * GLib main loop on a separate thread. PrivateBus yields the address, so it has to exist before a
 * FakeServices, which hands its publish step to a BusThread. Construction returns once that step
 * has finished, and ok() then tells whether the names were taken. Calls are recorded on the loop
 * thread under a mutex, and the test thread reads copies of the records.
 */
#pragma once
// A private dbus-daemon started by the test, a connection to it served on
// a thread of its own, and fake logind and session manager services on it
// that record every call and hand out real descriptors; for the tests of the
// inhibitors, of the sleep guard and of other bus clients.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qor_sleep_inhibit::test {

// A session-type bus of the test's own, ended with the test.
class PrivateBus {
 public:
  PrivateBus() {
    // Without the daemon address() stays empty, which is how a caller can tell that no bus was
    // started.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    // A plain pipe without close-on-exec: the write end has to survive the exec, because the
    // daemon prints its address there.
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(fds[0]);
      const std::string print = "--print-address=" + std::to_string(fds[1]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
              print.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so if the child exits early the read meets
    // the end of the pipe and the address stays empty. Otherwise this waits for the full line, and
    // the daemon is then ready to be connected to.
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateBus() { stop(); }
  void stop() {
    // Also keeps 0 and -1 away from kill(), where they would mean a whole group of processes
    // instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped and its number may be reused, so a second stop(), such as the
    // destructor's, must not signal it.
    pid_ = -1;
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Asks the bus for `name`; true when this connection became its owner.
inline bool own_name(GDBusConnection* c, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Any other answer, for instance when another connection holds the name, counts as failure.
  return answer == 1;
}

// A connection to a bus served by a main loop on a thread of its own.
// `setup` runs on that thread with the connection and registers objects and
// names (true when all went well); `at_end` runs there before the loop ends.
class BusThread {
 public:
  using Setup = std::function<bool(GDBusConnection*)>;

  BusThread(const std::string& address, Setup setup, std::function<void()> at_end = nullptr)
      : at_end_(std::move(at_end)) {
    // Started in the body and not in the initialiser list: `thread_` is declared before the mutex,
    // condition variable and flags that serve() uses, and those must exist first. The address is
    // copied and the setup moved in, so the thread does not lean on the constructor's arguments.
    thread_ = std::thread([this, address, setup = std::move(setup)] { serve(address, setup); });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~BusThread() {
    // A null loop means that connecting or setup failed; serve() then runs to its end by itself
    // and only the join is left.
    if (loop_ != nullptr) {
      // Queued on the loop's context instead of quitting from here: at_end_ then runs on the
      // serving thread, and a request made before the loop has begun to run stays pending instead
      // of being lost.
      g_main_context_invoke(
          context_,
          [](gpointer self) -> gboolean {
            auto* t = static_cast<BusThread*>(self);
            if (t->at_end_) t->at_end_();
            g_main_loop_quit(t->loop_);
            return G_SOURCE_REMOVE;
          },
          this);
    }
    thread_.join();
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  bool ok() const { return ok_; }

 private:
  void serve(const std::string& address, const Setup& setup) {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when an object is
    // registered, so this has to come before setup.
    g_main_context_push_thread_default(context_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool fine = c != nullptr;
    if (fine) {
      // With exit-on-close set, GLib would end the whole test process when the daemon is stopped
      // under an open connection.
      g_dbus_connection_set_exit_on_close(c, FALSE);
      fine = setup(c);
    }
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    {
      // The outcome and the loop are set together before `ready_`, so the waiting constructor
      // never sees one without the other.
      std::lock_guard lock(mu_);
      ok_ = fine;
      loop_ = fine ? loop : nullptr;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (fine) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    if (c != nullptr) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::function<void()> at_end_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool ok_ = false;
};

enum class LogindMode { gives_descriptor, answers_error, no_descriptor };

// Fake services on one bus, served by a thread of their own.
class FakeServices {
 public:
  // An empty `logind` leaves that service off the bus altogether, unlike answers_error, where it
  // is present and refuses.
  struct Options {
    std::optional<LogindMode> logind;
    bool session_manager = false;
  };

  FakeServices(const std::string& address, Options options)
      : options_(options),
        info_(g_dbus_node_info_new_for_xml(kXml, nullptr)),
        thread_(std::make_unique<BusThread>(address,
                                            [this](GDBusConnection* c) { return publish(c); })) {}
  ~FakeServices() {
    // Joins the serving thread first, so no call can still be using the interface data or adding
    // to `kept_` while they are released.
    thread_.reset();
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    for (const int fd : kept_) ::close(fd);
  }

  bool ok() const { return thread_->ok(); }
  std::vector<std::vector<std::string>> inhibits() {
    std::lock_guard lock(mu_);
    return inhibits_;
  }
  std::vector<std::string> session_calls() {
    std::lock_guard lock(mu_);
    return session_calls_;
  }
  // Whether every copy of the last descriptor handed out is closed, waiting
  // up to `ms` for it (0: as it is now).
  bool last_closed(int ms) {
    int fd = -1;
    {
      // The lock covers just the lookup; poll() waits outside it so that calls can still be
      // answered meanwhile.
      std::lock_guard lock(mu_);
      if (kept_.empty()) return false;
      fd = kept_.back();
    }
    // This is the read end of a pipe. POLLHUP comes once no process holds the write end open, so a
    // duplicate kept anywhere makes the result false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLHUP) != 0;
  }

 private:
  // The order of the interfaces matters: publish() takes logind's as index 0 and the session
  // manager's as index 1.
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='h' direction='out'/></method></interface>"
      "<interface name='org.gnome.SessionManager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='Uninhibit'><arg type='u' direction='in'/></method></interface>"
      "</node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    static_cast<FakeServices*>(self)->answer(iface, method, params, inv);
  }

  void answer(std::string_view iface, std::string_view method, GVariant* params,
              GDBusMethodInvocation* inv) {
    if (iface == "org.freedesktop.login1.Manager") {
      const gchar *what, *who, *why, *mode;
      g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
      {
        // Recorded before the mode is looked at, so refused calls show up in inhibits() too.
        std::lock_guard lock(mu_);
        inhibits_.push_back({what, who, why, mode});
      }
      if (*options_.logind == LogindMode::answers_error) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "not allowed here");
        return;
      }
      if (*options_.logind == LogindMode::no_descriptor) {
        // The reply names descriptor index 0 but carries no descriptor list, so the client has
        // nothing to fetch.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(h)", 0));
        return;
      }
      int pipe_fds[2];
      // Close-on-exec keeps a program started meanwhile from inheriting the write end and holding
      // off the hang-up that last_closed() waits for.
      ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      GUnixFDList* list = g_unix_fd_list_new();
      // The list stores a duplicate, so the local write end is closed next and the list dropped
      // after the reply, which leaves the client's copy to decide when the pipe hangs up.
      g_unix_fd_list_append(list, pipe_fds[1], nullptr);
      ::close(pipe_fds[1]);
      {
        // Stored before the reply goes out, so a client that has its descriptor can count on
        // last_closed() looking at this pipe.
        std::lock_guard lock(mu_);
        kept_.push_back(pipe_fds[0]);
      }
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
      g_object_unref(list);
      return;
    }
    std::lock_guard lock(mu_);
    if (method == "Inhibit") {
      const gchar *app, *reason;
      guint32 xid = 0, flags = 0;
      g_variant_get(params, "(&su&su)", &app, &xid, &reason, &flags);
      // App "demo", xid 0, reason "busy" and flags 4 are recorded as "Inhibit demo 0 busy 4".
      session_calls_.push_back(std::string("Inhibit ") + app + " " + std::to_string(xid) + " " +
                               reason + " " + std::to_string(flags));
      // The cookie is the same for every call, so a matching release is recorded as "Uninhibit
      // 42".
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 42u));
    } else {
      guint32 cookie = 0;
      g_variant_get(params, "(u)", &cookie);
      session_calls_.push_back("Uninhibit " + std::to_string(cookie));
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  bool publish(GDBusConnection* c) {
    GDBusInterfaceVTable vtable{};
    vtable.method_call = &FakeServices::on_call;
    bool fine = info_ != nullptr;
    if (fine && options_.logind) {
      // The object is registered before the name is requested, so a client that sees the name
      // finds the object behind it.
      fine = g_dbus_connection_register_object(c, "/org/freedesktop/login1", info_->interfaces[0],
                                               &vtable, this, nullptr, nullptr) != 0 &&
             own_name(c, "org.freedesktop.login1");
    }
    if (fine && options_.session_manager) {
      fine = g_dbus_connection_register_object(c, "/org/gnome/SessionManager", info_->interfaces[1],
                                               &vtable, this, nullptr, nullptr) != 0 &&
             own_name(c, "org.gnome.SessionManager");
    }
    return fine;
  }

  Options options_;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mu_;
  std::vector<std::vector<std::string>> inhibits_;
  std::vector<std::string> session_calls_;
  std::vector<int> kept_;
  // Last: the served thread ends before the members its calls use.
  std::unique_ptr<BusThread> thread_;
};

}  // namespace qor_sleep_inhibit::test
