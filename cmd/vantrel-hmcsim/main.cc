// vantrel-hmcsim: the simulated HMC as a program. It serves the REST API over
// HTTPS until SIGINT or SIGTERM, with optional latency and faults.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/vantrel/flags.h"
#include "internal/base/parse.h"
#include "internal/base/text.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/replay.h"
#include "internal/hmcsim/simulator.h"
#include "internal/log/log.h"

namespace {

using namespace vantrel;

// Turns command-line text into a running simulator and stays alive until a signal arrives. run
// gathers the flags as strings, and the helpers above it convert lists, durations, faults and the
// password, handing back errors that run reports. The checked values end up in the simulator's
// options, an inventory size and a list of faults. From these run builds either a generated
// inventory or a replay handler, installs it, and only then starts the server. The exit status is
// 0 after help or a signal, 1 when the replay or the server cannot start, and 2 for bad usage.
constexpr char kUsage[] = R"(Usage: vantrel-hmcsim [flags]

Serves a simulated IBM HMC REST API over HTTPS until SIGINT or SIGTERM, and
prints one line with the bound address (addr=) and the certificate to trust
(ca_file=) once it listens.

Flags:
  -listen host:port         address to listen on (default 127.0.0.1:12443;
                            port 0 picks a free one)
  -user name                HMC user accepted at logon (default hscroot)
  -password-file path       file holding the accepted password (required; a
                            trailing line feed is dropped)
  -cert-out path            where the certificate made at start is written
                            (default: a temporary directory, removed at exit)
  -key-out path             where the made certificate's key is written, so
                            that a second simulator serves the same
                            certificate with -cert and -key: a pair of HMCs
                            with the same -seed and inventory flags, behind
                            one CA file
  -cert-hosts list          comma-separated names and addresses of the made
                            certificate (default localhost,127.0.0.1)
  -cert path, -key path     serve this PEM certificate and key instead
  -latency duration         answer this long after each request arrives,
                            e.g. 20ms (default 0)
  -expire-after-requests n  end a session after n authenticated requests
  -expire-after duration    end a session after this age
  -fault specs              faults, separated by ';', each
                              PREFIX[,method=M][,status=N][,latency=D]
                                    [,drop][,truncate][,times=N]
                            applied to requests whose path and query start
                            with PREFIX, e.g. "/rest/api/pcm,status=500,times=3"
  -systems n                managed systems of the generated inventory (default 2)
  -vios n                   VIOSes per system (default 2)
  -lpars n                  LPARs per system (default 4)
  -samples n                samples per PCM document; 0 (default) answers
                            each PCM query as an HMC does: a sample every
                            30 s, the last 2 hours kept, every sample after
                            StartTS (on or before EndTS, the last NoOfSamples)
  -sriov-only-lpars n       LPARs per system whose only network is SR-IOV,
                            without a virtual Ethernet adapter (default 1)
  -seed n                   seed of the generated inventory (default 1)
  -profile standard|large   the systems' VIOSes and adapters: a few
                            (default), or four VIOSes with some 300 adapters,
                            whose hour of samples is over 8 MiB
  -names long|real          partition names spelling out their system
                            ("Server-9009-42A-SN21F64EV-lpar0007", default)
                            or of the lengths real HMCs show ("APPF64007")
  -show-alert names         comma-separated alerts of vantrel-alerts.yml
                            that the served figures make fire, e.g.
                            PowerLPARNearEntitlement (see the README's
                            demo section for the list); none by default
  -replay dir               serve the capture in dir (vantrel -capture) in
                            place of a generated inventory: any logon is
                            accepted, -password-file is not needed
  -h, -help                 print this text
)";

// Cuts s at each sep, trims every piece and drops the empty ones, so "a, ,b," gives "a" and "b".
// An empty string gives an empty list, which is why flags left at their empty default, such as
// -fault and -show-alert, need no special case in run.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    std::string t(TrimSpace(part));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The flag name serves only the error text, which is how parseFault can reuse this for a setting
// that is not a flag of its own. The sign is tested on the parsed duration, before it is converted
// to the simulator's unit.
Result<hmcsim::SimDuration> parseMillis(const std::string& flag, const std::string& s) {
  auto d = ParseDuration(s);
  if (!d) return Error::Wrap("invalid value for -" + flag, d.error());
  if (d->count() < 0) return Error("invalid value for -" + flag + ": negative duration");
  return std::chrono::duration_cast<hmcsim::SimDuration>(*d);
}

// The first comma-separated part is the path prefix, and each later part is a setting.
// "/rest/api/pcm,status=500,times=3" sets path_prefix to "/rest/api/pcm", status to 500 and times
// to 3, and leaves the other fields as Fault initialises them. A prefix cannot hold a comma, nor a
// semicolon, since run has already split the flag there.
Result<hmcsim::Fault> parseFault(const std::string& text) {
  auto parts = split(text, ',');
  if (parts.empty()) return Error("empty fault");
  hmcsim::Fault f;
  f.path_prefix = parts[0];
  for (size_t i = 1; i < parts.size(); i++) {
    const std::string& p = parts[i];
    // Only the first '=' separates key from value. Without one, find returns npos, so substr takes
    // the whole part as the key and the value stays empty, which is the form "drop" and "truncate"
    // come in.
    auto eq = p.find('=');
    std::string key = p.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : p.substr(eq + 1);
    if (key == "drop") {
      f.drop = true;
    } else if (key == "truncate") {
      f.truncate = true;
    } else if (key == "method") {
      f.method = value;
    } else if (key == "status" || key == "times") {
      auto n = ParseInt(value);
      if (!n) return Error::Wrap("fault " + text + ": " + key, n.error());
      if (key == "status") f.status = static_cast<int>(*n);
      else f.times = *n;
    } else if (key == "latency") {
      auto d = parseMillis("fault latency", value);
      if (!d) return d.error();
      f.latency = *d;
    } else {
      // An unknown key is an error, so a misspelt setting stops the program instead of quietly
      // serving without the fault.
      return Error("fault " + text + ": unknown setting " + key);
    }
  }
  return f;
}

// Removes at most one line feed and then at most one carriage return, so "secret\r\n" becomes
// "secret" while "secret\n\n" keeps one line feed. Other white space counts as part of the
// password. An empty file comes back as an empty string, not as an error; run refuses it.
Result<std::string> readPassword(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("reading password file " + path + ": cannot open");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string p = ss.str();
  if (p.ends_with("\n")) p.pop_back();
  if (p.ends_with("\r")) p.pop_back();
  return p;
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:12443", user = "hscroot", passwordFile, certOut, keyOut,
              certHosts = "localhost,127.0.0.1", cert, key, latency = "0s", expireRequests = "0",
              expireAfter = "0s", faults;
  bool help = false, helpLong = false;
  cli::FlagSet flags;
  flags.String("listen", &listen, "");
  flags.String("user", &user, "");
  flags.String("password-file", &passwordFile, "");
  flags.String("cert-out", &certOut, "");
  flags.String("key-out", &keyOut, "");
  flags.String("cert-hosts", &certHosts, "");
  flags.String("cert", &cert, "");
  flags.String("key", &key, "");
  flags.String("latency", &latency, "");
  flags.String("expire-after-requests", &expireRequests, "");
  flags.String("expire-after", &expireAfter, "");
  flags.String("fault", &faults, "");
  std::string systems = "2", vios = "2", lpars = "4", samples = "0", seed = "1",
              sriovOnly = "1";
  flags.String("systems", &systems, "");
  flags.String("vios", &vios, "");
  flags.String("lpars", &lpars, "");
  flags.String("samples", &samples, "");
  flags.String("sriov-only-lpars", &sriovOnly, "");
  flags.String("seed", &seed, "");
  std::string names = "long", profile = "standard";
  flags.String("names", &names, "");
  std::string replayDir, showAlert;
  flags.String("replay", &replayDir, "");
  flags.String("show-alert", &showAlert, "");
  flags.String("profile", &profile, "");
  flags.Bool("h", &help, "");
  flags.Bool("help", &helpLong, "");

  // Returns the exit status as well as printing, so that a failed check can end run in one
  // statement. The message goes to stderr and the usage text to stdout.
  auto usageError = [](const std::string& msg) {
    std::cerr << msg << "\n";
    std::cout << kUsage;
    return 2;
  };
  if (auto st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    return usageError(st.error().message());
  }
  // Tested before any value is checked, so -h works without the otherwise required -password-file.
  if (help || helpLong) {
    std::cout << kUsage;
    return 0;
  }

  hmcsim::SimulatorOptions o;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8443"
  // splits into "[::1]" and "8443", and the brackets are then taken off to leave "::1".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usageError("invalid value for -listen: want host:port");
  o.listen_host = listen.substr(0, colon);
  if (o.listen_host.size() >= 2 && o.listen_host.front() == '[' && o.listen_host.back() == ']') {
    o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
  }
  // A value such as ":12443" names no host and listens on all IPv4 interfaces.
  if (o.listen_host.empty()) o.listen_host = "0.0.0.0";
  auto port = ParseInt(listen.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return usageError("invalid value for -listen: bad port");
  o.port = static_cast<int>(*port);
  o.user = user;
  // Replay mode makes the password file optional, but one that is given is still read and must not
  // be empty.
  o.accept_any_logon = !replayDir.empty();
  if (passwordFile.empty() && !o.accept_any_logon) return usageError("-password-file is required");
  if (!passwordFile.empty()) {
    auto password = readPassword(passwordFile);
    if (!password) return usageError(password.error().message());
    if (password->empty()) return usageError("the password file is empty");
    o.password = *password;
  }
  o.cert_out = certOut;
  o.key_out = keyOut;
  o.cert_hosts = split(certHosts, ',');
  o.cert_file = cert;
  o.key_file = key;
  // True when exactly one of the two is set; both or neither pass.
  if (cert.empty() != key.empty()) return usageError("-cert and -key go together");

  auto lat = parseMillis("latency", latency);
  if (!lat) return usageError(lat.error().message());
  hmcsim::InventorySize size;
  int64_t inventorySeed = 1;
  // Each row ties a flag's name and text to the field it fills. The tuples hold pointers, so
  // copying them in the loop still writes into size. All rows need the same tuple type, so a new
  // count must have the same field type as the others. The upper limit of 1000000 also keeps the
  // cast to int lossless.
  for (auto [name, text, out] : {std::tuple{"systems", &systems, &size.systems},
                                 std::tuple{"vios", &vios, &size.vios_per_system},
                                 std::tuple{"lpars", &lpars, &size.lpars_per_system},
                                 std::tuple{"samples", &samples, &size.samples},
                                 std::tuple{"sriov-only-lpars", &sriovOnly, &size.sriov_only_lpars}}) {
    auto n = ParseInt(*text);
    if (!n || *n < 0 || *n > 1000000) {
      return usageError(std::string("invalid value for -") + name + ": " + *text);
    }
    *out = int(*n);
  }
  if (names == "real") {
    size.names = hmcsim::NameProfile::kReal;
  } else if (names != "long") {
    return usageError("invalid value for -names: " + names + " (long or real)");
  }
  // LargeSystems takes the size with the counts and names already filled in and its result
  // replaces it, so this must follow those steps. The daily setting comes afterwards and therefore
  // holds for both profiles.
  if (profile == "large") {
    size = hmcsim::LargeSystems(size);
  } else if (profile != "standard") {
    return usageError("invalid value for -profile: " + profile + " (standard or large)");
  }
  size.daily = true;  // figures that move over the day, as a server's do
  if (auto n = ParseInt(seed); n) {
    inventorySeed = *n;
  } else {
    return usageError("invalid value for -seed: " + n.error().message());
  }
  auto expN = ParseInt(expireRequests);
  if (!expN) return usageError("invalid value for -expire-after-requests: " + expN.error().message());
  auto expT = parseMillis("expire-after", expireAfter);
  if (!expT) return usageError(expT.error().message());
  std::vector<hmcsim::Fault> faultList;
  for (const auto& text : split(faults, ';')) {
    auto f = parseFault(text);
    if (!f) return usageError("invalid value for -fault: " + f.error().message());
    faultList.push_back(*f);
  }

  // Signals go to the waiting thread below only, not to the server's threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // A new thread inherits the signal mask of the one that creates it, so this has to come before
  // the simulator can start threads. The block is also what sigwait relies on: a signal that
  // arrives during start-up stays pending until the wait, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  log::Logger logger;
  hmcsim::Simulator sim(o);
  sim.SetLatency(*lat);
  sim.SetSessionExpiry({*expN, *expT});
  for (auto& f : faultList) sim.AddFault(f);
  if (replayDir.empty()) {
    // The same seed goes to the model and to the inventory built from it. A negative seed is
    // accepted and wraps around: -1 becomes 18446744073709551615.
    hmcsim::HMCModel model = hmcsim::GenerateModel(uint64_t(inventorySeed), size);
    // Works on the model in place, so it must run before the model is moved into the inventory
    // below. The names declared inside this branch hides the -names value and collects the alerts
    // to list in the message.
    if (Status st = hmcsim::ShowAlerts(model, split(showAlert, ',')); !st) {
      std::string names;
      for (std::string_view n : hmcsim::ShowableAlerts()) names += (names.empty() ? "" : ", ") + std::string(n);
      return usageError("invalid value for -show-alert: " + st.error().message() + " (one of " + names + ")");
    }
    sim.SetHandler(hmcsim::MakeInventoryHandler(
        std::make_shared<hmcsim::Inventory>(std::move(model), size.samples, uint64_t(inventorySeed))));
  } else if (auto replay = hmcsim::MakeReplayHandler(replayDir)) {
    // The result declared in the condition stays in scope in the else branch too, which is where
    // its error is logged.
    sim.SetHandler(std::move(*replay));
  } else {
    logger.Error("HMC simulator failed to start", {{"err", replay.error()}});
    return 1;
  }

  auto bound = sim.Start();
  if (!bound) {
    logger.Error("HMC simulator failed to start", {{"err", bound.error()}});
    return 1;
  }
  // Address and certificate path are read only after a successful start, because with port 0 the
  // real port is not known earlier.
  logger.Info("HMC simulator started", {{"addr", sim.Address()}, {"ca_file", sim.CAFile()}});

  int sig = 0;
  // Waits on the main thread, so the logging and Stop that follow run as ordinary code and not
  // inside a signal handler. Both signals remain blocked here, so a second Ctrl-C does not cut the
  // shutdown short.
  sigwait(&sigs, &sig);
  logger.Info("HMC simulator stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  sim.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
