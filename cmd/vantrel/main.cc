// vantrel: the Prometheus exporter for IBM Power HMCs. The entry reads the
// command line and the configuration, serves /metrics and /healthz, and runs
// until SIGINT or SIGTERM, then shuts the HTTP server down gracefully.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vantrel/capture_run.h"
#include "cmd/vantrel/flags.h"
#include "cmd/vantrel/hmc_clients.h"
#include "cmd/vantrel/usage.h"
#include "cmd/vantrel/version.h"
#include "internal/base/allocator.h"
#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/text.h"
#include "internal/collector/collector.h"
#include "internal/collector/hmc_requests.h"
#include "internal/collector/metrics.h"
#include "internal/config/config.h"
#include "internal/config/settings.h"
#include "internal/hmc/client.h"
#include "internal/httpserver/server.h"
#include "internal/log/log.h"
#include "internal/prom/handler.h"
#include "internal/webconfig/watcher.h"

namespace vantrel {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

// The HMC's default PCM sample interval: a shorter poll interval fetches the
// same sample again.
constexpr auto kHMCSampleInterval = std::chrono::seconds(30);

// Turns the first SIGINT or SIGTERM into the cancellation of a context; later
// ones are absorbed. SIGHUP calls `hangup` (the reload) and the process goes
// on. The signals are blocked in every thread (the mask is inherited), so
// only this thread's sigwait ever sees them.
class signalWatcher {
 public:
  signalWatcher(Context ctx, std::function<void()> hangup) : ctx_(std::move(ctx)), hangup_(std::move(hangup)) {
    thread_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set(), &sig) != 0) continue;
        if (stopping_) return;
        if (sig == SIGHUP) {
          hangup_();
        } else {
          ctx_.Cancel();
        }
      }
    });
  }
  ~signalWatcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  // Blocks the signals in the calling thread and in every thread it starts
  // afterwards. Call before any thread exists.
  static void block() { pthread_sigmask(SIG_BLOCK, &set(), nullptr); }

 private:
  static const sigset_t& set() {
    static const sigset_t s = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGINT);
      sigaddset(&s, SIGTERM);
      sigaddset(&s, SIGHUP);
      return s;
    }();
    return s;
  }

  Context ctx_;
  std::function<void()> hangup_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Variables that no setting reads, one WARN line each. Written before the
// configuration is built, so that a misspelt required setting shows its
// correction beside the failure it causes.
void warnAboutUnknownSettings(const log::Logger& logger) {
  for (const config::UnknownSetting& u : config::UnknownSettings()) {
    if (u.didYouMean) {
      logger.Warn("unknown setting", {{"name", u.name}, {"did_you_mean", *u.didYouMean}});
    } else {
      logger.Warn("unknown setting", {{"name", u.name}});
    }
  }
}

// Settings that are probably mistakes, one WARN line each; the exporter
// starts all the same.
void warnAboutSettings(const log::Logger& logger, const config::Config& cfg) {
  if (cfg.InsecureSkipVerify) logger.Warn("HMC certificate verification is off");
  if (cfg.PollInterval < kHMCSampleInterval) {
    logger.Warn("poll interval shorter than the HMC's sample interval",
                {{"interval", FormatDuration(cfg.PollInterval)}});
  }
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// The filters as set, "none" without any.
std::string filtersText(const config::Config& cfg) {
  std::string text;
  const auto add = [&text](const char* name, const std::optional<NamePattern>& p) {
    if (!p) return;
    if (!text.empty()) text += ' ';
    text += std::string(name) + "=" + std::string(p->Text());
  };
  add("VTRL_SYSTEM_INCLUDE", cfg.SystemFilter.Include);
  add("VTRL_SYSTEM_EXCLUDE", cfg.SystemFilter.Exclude);
  add("VTRL_LPAR_INCLUDE", cfg.LPARFilter.Include);
  add("VTRL_LPAR_EXCLUDE", cfg.LPARFilter.Exclude);
  return text.empty() ? "none" : text;
}

// One line with what the exporter polls, how, and how it serves: the first
// line to read when the figures are not what was expected.
void logStart(const log::Logger& logger, const config::Config& cfg, webconfig::Watcher* web) {
  std::string hmcs;
  for (const config::HMCAddress& h : cfg.HMCs) {
    if (!hmcs.empty()) hmcs += ',';
    hmcs += h.Host + ":" + std::to_string(h.Port);
  }
  const std::string verify = cfg.InsecureSkipVerify ? "off"
                             : cfg.HMCCAFile.empty() ? "on"
                                                     : "on, CA file " + cfg.HMCCAFile;
  const std::shared_ptr<const webconfig::Snapshot> served = web ? web->Current() : nullptr;
  logger.Info("starting", {{"version", cli::resolveVersion()},
                           {"hmc", hmcs},
                           {"user", cfg.HMCUser},
                           {"interval", FormatDuration(cfg.PollInterval)},
                           {"filters", filtersText(cfg)},
                           {"hmc_tls_verify", verify},
                           {"tls", onOff(served && served->tls)},
                           {"basic_auth", onOff(served && served->users)},
                           {"log_level", log::LevelSetting(cfg.LogLevel)}});
}

// A reload says what the endpoint serves from now on, at WARN when it drops
// TLS or authentication (a file edited without its tls_server_config turns
// the endpoint into plain HTTP).
void reportWebConfigReload(const log::Logger& logger, const std::string& path, const Error* err,
                           const webconfig::Snapshot& before, const webconfig::Snapshot& served) {
  if (err != nullptr) {
    logger.Error("web config file reload failed, keeping the last good configuration", {{"err", *err}});
    return;
  }
  const bool tls = served.tls != nullptr, auth = served.users != nullptr;
  const bool dropped = (before.tls != nullptr && !tls) || (before.users != nullptr && !auth);
  logger.Log(dropped ? log::Level::kWarn : log::Level::kInfo, "web config file reloaded",
             {{"file", path}, {"tls", onOff(tls)}, {"basic_auth", onOff(auth)}});
}

httpserver::Response serveMetrics(const httpserver::Request& req) {
  prom::HttpResponse r = prom::ServeMetrics(req.accept_encoding);
  return httpserver::Response{r.status,         std::move(r.content_type), std::move(r.content_encoding),
                              std::move(r.body), std::move(r.chunks),      std::move(r.keep)};
}

int run(int argc, char** argv) {
  TuneAllocator();
  const log::Logger logger;

  std::string configPath;
  bool help = false;
  bool showVersion = false;
  std::string captureDir;
  bool captureUnmasked = false;
  cli::FlagSet flags;
  flags.String("config", &configPath, "path to a KEY=VALUE configuration file (systemd EnvironmentFile syntax)");
  flags.Bool("help", &help, "show this help and exit");
  flags.Bool("h", &help, "show this help and exit");
  flags.Bool("version", &showVersion, "print version and exit");
  flags.String("capture", &captureDir, "run one poll cycle and write its exchanges with the HMC into this directory");
  flags.Bool("capture-unmasked", &captureUnmasked, "keep the site's names and addresses in the capture");
  if (Status st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    std::cerr << st.error().message() << std::endl;
    cli::usage(std::cout);
    return 2;
  }
  if (help) {
    cli::usage(std::cout);
    return 0;
  }
  if (showVersion) {
    std::cout << cli::versionString() << std::endl;
    return 0;
  }

  collector::SetBuildInfo(cli::resolveVersion());
  // Arguments after the flags are not read; the likeliest intent is a
  // configuration file.
  for (const std::string& arg : flags.Args()) {
    logger.Warn("command-line argument ignored",
                {{"arg", arg}, {"hint", "settings come from VTRL_ variables; name a file of them with -config FILE"}});
  }

  if (!configPath.empty()) {
    if (Status st = config::LoadEnvFile(configPath); !st) {
      logger.Error("failed to load config file", {{"err", st.error()}});
      return 1;
    }
  }
  warnAboutUnknownSettings(logger);
  Result<config::Config> cfg = config::Load();
  if (!cfg) {
    logger.Error("invalid configuration", {{"err", cfg.error()}});
    return 1;
  }
  logger.SetLevel(cfg->LogLevel);
  warnAboutSettings(logger, *cfg);
  if (!captureDir.empty()) return cli::RunCapture(logger, *cfg, captureDir, captureUnmasked);
  std::shared_ptr<webconfig::Watcher> web;
  if (!cfg->WebConfigFile.empty()) {
    auto opened = webconfig::Watcher::Open(
        cfg->WebConfigFile, [logger, path = cfg->WebConfigFile](const Error* err, const webconfig::Snapshot& before,
                                                                const webconfig::Snapshot& served) {
          reportWebConfigReload(logger, path, err, before, served);
        });
    if (!opened) {
      logger.Error("invalid configuration", {{"err", opened.error()}});
      return 1;
    }
    web = std::move(*opened);
  }
  logStart(logger, *cfg, web.get());

  // Before any thread starts, so that every thread inherits the mask.
  signalWatcher::block();
  const Context ctx = Context::WithCancel(Context::Background());
  // SIGHUP reads the password file and the web configuration file at once,
  // as the next logon and the next connection would.
  signalWatcher signals(ctx, [&logger, &web, source = config::PasswordSource(*cfg)] {
    if (web) web->Current();
    if (source) {
      Result<std::string> pw = source();
      if (!pw) {
        logger.Error("password file unreadable, the next logon fails", {{"err", pw.error()}});
        return;
      }
      Wipe(*pw);
    }
    logger.Info("reloaded");
  });

  // The listener first: an exporter that cannot serve sends nothing to the
  // HMC, so that a service manager restarting it never costs a logon.
  httpserver::Options options;
  options.addr = cfg->ListenAddr;
  options.metrics = serveMetrics;
  options.web = web;
  httpserver::Server server(std::move(options));
  if (Status st = server.Start(); !st) {
    logger.Error("HTTP server stopped with error", {{"err", st.error()}});
    return 1;
  }
  const std::string bound = cfg->ListenAddr.substr(0, cfg->ListenAddr.rfind(':') + 1) + std::to_string(server.Port());
  logger.Info("HTTP server started", {{"addr", bound}, {"hmc", cfg->HMCHost}});

  // ---- HMC client and collector ----------------------------------------
  std::vector<collector::PooledHMC> hmcs = cli::HMCClients(*cfg, logger);
  collector::pollInterval.Set(std::chrono::duration<double>(cfg->PollInterval).count());
  const std::unique_ptr<collector::Collector> poller = collector::Collector::New(
      std::make_shared<collector::HMCPool>(std::move(hmcs), logger, cfg->PollInterval), logger, cfg->PollInterval,
      cfg->MaxConcurrency);
  poller->SetFilters({cfg->SystemFilter, cfg->LPARFilter});
  // Joined when run returns, after the HTTP server's shutdown: the cycle
  // stops at once on the cancellation and the log-off (at most 10 s) runs
  // while the server shuts down, so no session is left open on the HMC.
  const std::jthread pollThread([&] { poller->Run(ctx); });
  // ------------------------------------------------------------------------

  ctx.Wait();
  logger.Info("shutting down");
  if (Status st = server.Shutdown(Clock::now() + kShutdownLimit); !st) {
    logger.Error("HTTP server shutdown", {{"err", st.error()}});
  } else {
    server.Wait();
  }
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::run(argc, argv); }
