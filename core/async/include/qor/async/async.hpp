#pragma once
// The async kit in one include: tasks (task.hpp), the runtime
// (runtime.hpp), timers on the program's clock (time.hpp), select
// (select.hpp), blocking work (blocking.hpp), channels (mpsc.hpp,
// oneshot.hpp, watch.hpp, broadcast.hpp), Notify and Semaphore, the
// Mutex and RwLock held across awaits (lock.hpp), and named threads
// (thread.hpp). Every type is documented in its own header.
// Tests step time by hand with test_loop.hpp and qor_clock::ManualClock.

#include "qor/async/asio.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/async/error.hpp"
#include "qor/async/lock.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/runtime.hpp"
#include "qor/async/select.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/async/task.hpp"
#include "qor/async/thread.hpp"
#include "qor/async/time.hpp"
#include "qor/async/watch.hpp"
