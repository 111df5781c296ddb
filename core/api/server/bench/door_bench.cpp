// Small answers through the whole local API (request log, checks, error
// shape, router) beside lighttpd serving a file of the same size: `ab -k
// -c 50 -n 100000` on GET /api/v1/update and on the file, alternately, the
// engine's runtime and lighttpd pinned to the same cores and ab to others.
// Reports the medians of requests per second, of ab's p50 and p99, of the
// processor time each server spent a request, and the ratio of the rates.
// The request log is written to log files, as the engine's is.
//
//   QOR_BENCH_SERVER_CPUS (default "0,1")  cores of both servers
//   QOR_BENCH_CLIENT_CPUS (default "2")    cores of ab
//   QOR_BENCH_ROUNDS      (default 5)      ab runs on each server
//   QOR_BENCH_REQUESTS    (default 100000) requests per ab run
//   QOR_BENCH_WORKERS     (default 2)      the runtime's threads, as the engine's
//   QOR_BENCH_APP_LOG     (default 1)      0: no log files (the request log's share)
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qor/api/interface/interface.hpp"
#include "qor/api/server/server.hpp"
#include "qor/applog/files.hpp"
#include "qor/applog/start.hpp"
#include "qor/async/runtime.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

using namespace qor_api;
using tcp = boost::asio::ip::tcp;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::atoi(part.c_str()));
  return out;
}

bool pin_self(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Served {
  // As many as the engine runs unless told.
  qor_async::Runtime rt{
      {.workers = static_cast<std::size_t>(std::atoi(env_or("QOR_BENCH_WORKERS", "2").c_str()))}};
  std::uint16_t port = 0;
  std::string token;
  http::Shutdown stop;
  qor_async::JoinHandle<void> task;

  Served() {
    auto iface = interface::LocalInterface::open(rt.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port = iface->port();
    token = std::string(iface->secrets()->api.expose());
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = iface->secrets();
    cx->allowed_origin = "qor://localhost";
    cx->port = port;
    // The engine's route answers this from a fixed document, built and
    // written out on every request as here.
    server::Router extra;
    extra.route(
        "/api/v1/update",
        {{"GET", [](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
            nlohmann::json doc{{"state", "disabled"}, {"reason", "not_in_this_build"}};
            co_return http::json(
                doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          }}});
    auto api = server::router(server::AppState{}, cx, {}, std::move(extra));
    task = rt.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop));
  }
  ~Served() {
    stop.request();
    task.wait_blocking();
    rt.shutdown(std::chrono::seconds(5));
  }
};

// The body of one answer, read over a plain socket.
std::optional<std::string> fetch_body(std::uint16_t port, const std::string& request) {
  boost::asio::io_context ctx;
  tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::nullopt;
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || !all.starts_with("HTTP/1.1 200")) return std::nullopt;
  return all.substr(end + 4);
}

std::uint16_t free_port() {
  boost::asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

struct Lighttpd {
  pid_t pid = -1;
  std::uint16_t port = 0;

  Lighttpd(const std::filesystem::path& dir, const std::string& cpus) {
    port = free_port();
    auto conf = dir / "lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << (dir / "www").string() << "\"\n"
                        << "server.bind = \"127.0.0.1\"\n"
                        << "server.port = " << port << "\n"
                        << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
                        << "server.max-keep-alive-requests = 1000000\n"
                        << "server.max-keep-alive-idle = 60\n"
                        << "mimetype.assign = (\".json\" => \"application/json\")\n";
    std::string conf_s = conf.string();
    std::vector<std::string> args{"taskset", "-c", cpus, "lighttpd", "-D", "-f", conf_s};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "taskset", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Lighttpd() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The processor time a process has used so far (user and system, its
// threads included), in seconds.
double cpu_seconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: the state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct AbResult {
  double rps = 0, p50 = 0, p99 = 0;
};

std::optional<AbResult> run_ab(const std::string& cpus, int requests, const std::string& url,
                               const std::string& header) {
  std::string cmd = "taskset -c " + cpus + " ab -q -k -c 50 -n " + std::to_string(requests) +
                    (header.empty() ? "" : " -H '" + header + "'") + " '" + url + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  AbResult r;
  bool got = false, bad = false;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.starts_with("Requests per second:")) {
      r.rps = std::atof(l.c_str() + 20);
      got = true;
    } else if (l.starts_with("  50%")) {
      r.p50 = std::atof(l.c_str() + 5);
    } else if (l.starts_with("  99%")) {
      r.p99 = std::atof(l.c_str() + 5);
    } else if (l.starts_with("Non-2xx responses:") ||
               (l.starts_with("Failed requests:") && std::atoi(l.c_str() + 16) != 0)) {
      bad = true;
    }
  }
  ::pclose(p);
  if (!got || bad) return std::nullopt;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DoorBesideLighttpd(benchmark::State& state) {
  const std::string server_cpus = env_or("QOR_BENCH_SERVER_CPUS", "0,1");
  const std::string client_cpus = env_or("QOR_BENCH_CLIENT_CPUS", "2");
  const int rounds = std::atoi(env_or("QOR_BENCH_ROUNDS", "5").c_str());
  const int requests = std::atoi(env_or("QOR_BENCH_REQUESTS", "100000").c_str());
  // The runtime's threads are made below and keep this affinity.
  if (!pin_self(cpu_list(server_cpus))) {
    state.SkipWithError("could not pin to the server cores");
    return;
  }
  // The engine's request log goes to its log files: so does this one's.
  qor_testkit::TempDir dir("qor-door-bench");
  if (env_or("QOR_BENCH_APP_LOG", "1") == "1") {
    qor_applog::start(dir.path() / "logs", qor_clock::SystemClock::shared(),
                      qor_applog::kDefaultBudget);
  }
  Served s;
  const std::string auth = "Authorization: Bearer " + s.token;
  auto body = fetch_body(
      s.port, "GET /api/v1/update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n" +
                  auth + "\r\nConnection: close\r\n\r\n");
  if (!body) {
    state.SkipWithError("GET /api/v1/update did not answer 200");
    return;
  }
  std::filesystem::create_directories(dir.path() / "www");
  std::ofstream(dir.path() / "www" / "update.json", std::ios::binary) << *body;
  Lighttpd light(dir.path(), server_cpus);
  if (light.pid <= 0) {
    state.SkipWithError("lighttpd could not be started");
    return;
  }
  const std::string ours_url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/update";
  const std::string light_url = "http://127.0.0.1:" + std::to_string(light.port) + "/update.json";
  // lighttpd is up once it serves the file.
  for (int i = 0; i < 100 && !fetch_body(light.port,
                                         "GET /update.json HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
       ++i) {
    ::usleep(20000);
  }

  for (auto _ : state) {
    std::vector<double> ours_rps, ours_p50, ours_p99, light_rps, light_p50, light_p99;
    std::vector<double> ours_cpu_us, light_cpu_us;
    for (int i = 0; i < rounds; ++i) {
      double ours_cpu = cpu_seconds("self");
      auto a = run_ab(client_cpus, requests, ours_url, auth);
      ours_cpu = cpu_seconds("self") - ours_cpu;
      double light_cpu = cpu_seconds(std::to_string(light.pid));
      auto b = run_ab(client_cpus, requests, light_url, "");
      light_cpu = cpu_seconds(std::to_string(light.pid)) - light_cpu;
      if (!a || !b) {
        state.SkipWithError("an ab run failed (is apache2-utils installed?)");
        return;
      }
      const double ours_us = ours_cpu * 1e6 / requests, light_us = light_cpu * 1e6 / requests;
      std::fprintf(stderr,
                   "round %d: ours %.0f req/s (p50 %.0f ms, p99 %.0f ms, %.1f us of processor a "
                   "request), lighttpd %.0f req/s (p50 %.0f ms, p99 %.0f ms, %.1f us)\n",
                   i + 1, a->rps, a->p50, a->p99, ours_us, b->rps, b->p50, b->p99, light_us);
      ours_cpu_us.push_back(ours_us);
      light_cpu_us.push_back(light_us);
      ours_rps.push_back(a->rps);
      ours_p50.push_back(a->p50);
      ours_p99.push_back(a->p99);
      light_rps.push_back(b->rps);
      light_p50.push_back(b->p50);
      light_p99.push_back(b->p99);
    }
    state.counters["body_bytes"] = static_cast<double>(body->size());
    state.counters["ours_req_per_s"] = median(ours_rps);
    state.counters["ours_p50_ms"] = median(ours_p50);
    state.counters["ours_p99_ms"] = median(ours_p99);
    state.counters["lighttpd_req_per_s"] = median(light_rps);
    state.counters["lighttpd_p50_ms"] = median(light_p50);
    state.counters["lighttpd_p99_ms"] = median(light_p99);
    state.counters["ours_over_lighttpd"] = median(ours_rps) / median(light_rps);
    // Processor time a request, which the load of other programs moves less.
    state.counters["ours_cpu_us"] = median(ours_cpu_us);
    state.counters["lighttpd_cpu_us"] = median(light_cpu_us);
  }
}
BENCHMARK(BM_DoorBesideLighttpd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
