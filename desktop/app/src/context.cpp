/*
 * Runs a build step on a thread of its own with a fixed stack size and hands its outcome back to
 * the caller. An exception must not leave a pthread's start function, so it is turned into text in
 * the Job, which the caller reads only after the join.
 */
#include "context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "qor/desktop/shell/assets.hpp"

namespace qor_desktop {

namespace {

// Lives on the caller's stack; the join keeps it valid while the thread uses it.
struct Job {
  const std::function<void()>* build;
  std::string why;
  bool ok = false;
};

void* run(void* p) {
  auto* job = static_cast<Job*>(p);
  try {
    (*job->build)();
    job->ok = true;
  } catch (const std::exception& e) {
    job->why = e.what();
  } catch (...) {
    job->why = "an unknown failure";
  }
  return nullptr;
}

}  // namespace

bool run_on_context_thread(const std::function<void()>& build, std::string& why) {
  Job job{&build, {}, false};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, run, &job) != 0) {
    std::fputs("Quorrel: unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  why = job.why;
  return job.ok;
}

void build_app_context() {
  if (auto why = shell::check_assets()) throw std::runtime_error(*why);
}

}  // namespace qor_desktop
