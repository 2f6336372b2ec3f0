// quillon-sim: simulated instruments for trying the gateway without
// hardware. It dials the gateway's instrument port with one or many
// instruments, or serves a pseudo-terminal whose path it prints, until
// interrupted. It sleeps while nothing is asked of it.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/Instrument.h"
#include "sim/PtyLink.h"
#include "sim/TcpDialer.h"
#include "sim/WeatherStation.h"

namespace {

using namespace quillon::sim;

constexpr int kMaxCount = 4096;
constexpr std::size_t kMaxPrefix = 32;
constexpr double kMaxDialOver = 3600;

void usage() {
  std::cerr << "usage: quillon-sim [--type CODE] [--subtype N] [--serial S] [--name TEXT]\n"
               "                   [--port P] [--host 127.0.0.1] [--pty] [--split BYTES] [--slow BYTES_PER_S]\n"
               "                   [--count N [--serial-prefix P] [--dial-over SECONDS]] [--file NAME:BYTES]...\n"
               "                   [--short-file NAME:BYTES]...\n"
               "       quillon-sim --weather\n"
               "  Dials HOST:PORT (the gateway's instrument port, default 8888) as a networked\n"
               "  instrument, or with --pty serves a pseudo-terminal and prints its path.\n"
               "  With --count N it dials N instruments from this one process, with the\n"
               "  serials P0001, P0002, ... (P defaults to the --serial value); with\n"
               "  --dial-over S each dials at a moment of its own within the first S seconds.\n"
               "  --file NAME:BYTES adds a file of that size to the working folder.\n"
               "  --short-file NAME:BYTES adds an entry claiming that size whose data ends\n"
               "                   after 3000 bytes, so a transfer of it fails.\n"
               "  With --weather it serves a weather station on a pseudo-terminal (prints\n"
               "  its path) and sends one report line a second.\n";
}

bool valid_prefix(const std::string& p) {
  if (p.empty() || p.size() > kMaxPrefix) return false;
  for (unsigned char c : p) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// "P" and 7 of 1024 -> "P0007".
std::string numbered_serial(const std::string& prefix, int index, int count) {
  std::string digits = std::to_string(index);
  std::size_t width = std::max<std::size_t>(4, std::to_string(count).size());
  return prefix + std::string(width - std::min(width, digits.size()), '0') + digits;
}

// Each instrument holds a socket and a wake descriptor: raise the soft limit
// as far as the hard one allows.
bool allow_descriptors(rlim_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= needed) return true;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? needed : std::min(lim.rlim_max, needed);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= needed;
}

// SIGINT and SIGTERM as a descriptor; blocked first so every thread made
// later inherits the mask and only this descriptor sees them.
int signal_descriptor(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

struct Options {
  InstrumentConfig cfg;
  int port = 8888;
  std::string host = "127.0.0.1";
  bool pty = false;
  bool weather = false;
  int split = 0, slow = 0;
  int count = 0;  // 0: one instrument with the serial as given
  std::string prefix;
  double dialOver = 0;  // seconds over which the --count instruments dial
  // Extra files in the working folder, made on each read: name and size.
  std::vector<std::pair<std::string, long long>> files;
  // Entries longer than their data (A1.RZL's 3000 bytes): name and claimed size.
  std::vector<std::pair<std::string, long long>> shortFiles;
};

// "BIG.WAV:52428800" -> {"BIG.WAV", 52428800}; a short 8.3 name and a size
// from 1 byte to 4 GiB.
std::pair<std::string, long long> file_option(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 12) throw std::invalid_argument("NAME:BYTES");
  const long long size = std::stoll(text.substr(colon + 1));
  if (size < 1 || size > (1LL << 32) - 1) throw std::invalid_argument("size");
  return {text.substr(0, colon), size};
}

std::shared_ptr<Instrument> make_instrument(const Options& opt, const InstrumentConfig& cfg) {
  auto instrument = std::make_shared<Instrument>(cfg);
  for (const auto& [name, size] : opt.files) instrument->add_generated_file(Instrument::kWorkingFolder, name, size);
  for (const auto& [name, claimed] : opt.shortFiles)
    instrument->add_raw_entry(Instrument::kWorkingFolder,
                              Instrument::fat_entry(name, false, Instrument::kA1, static_cast<std::uint32_t>(claimed)));
  if (opt.split > 0) instrument->misbehave({Misbehaviour::Kind::Split, "", -1, static_cast<std::size_t>(opt.split), 5});
  if (opt.slow > 0) instrument->misbehave({Misbehaviour::Kind::Slow, "", -1, 3, 5, opt.slow});
  return instrument;
}

// When each of `count` instruments dials, in seconds from the start, in
// order: all at once, or at moments of their own within `over` seconds, as
// instruments switched on by hand do. The draw is the same on every run, so
// two simulators given the same count dial alike.
std::vector<double> dial_moments(int count, double over) {
  std::vector<double> at(static_cast<std::size_t>(count), 0.0);
  if (over <= 0) return at;
  std::mt19937 draw(20261229);
  std::uniform_real_distribution<double> within(0.0, over);
  for (auto& t : at) t = within(draw);
  std::sort(at.begin(), at.end());
  return at;
}

// Dials `opt.count` instruments (or the one of --serial) at their moments
// and waits, blocked, for a signal or for the gateway to close every
// connection.
int run_dialers(const Options& opt, int signals) {
  using Clock = std::chrono::steady_clock;
  const bool many = opt.count > 0;
  const int count = many ? opt.count : 1;
  if (!allow_descriptors(static_cast<rlim_t>(2 * count + 64))) {
    std::cerr << "quillon-sim: the open-files limit is too low for " << count << " instruments\n";
    return 1;
  }
  int closings = ::eventfd(0, EFD_CLOEXEC);
  if (closings < 0) {
    std::cerr << "quillon-sim: eventfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::vector<double> moments = dial_moments(count, opt.dialOver);
  const auto start = Clock::now();
  auto due = [&](std::size_t k) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(moments[k]));
  };
  std::vector<std::unique_ptr<TcpDialer>> dialers;
  dialers.reserve(static_cast<std::size_t>(count));
  auto dial = [&](int i) {
    InstrumentConfig cfg = opt.cfg;
    if (many) cfg.serial = numbered_serial(opt.prefix, i, count);
    auto instrument = make_instrument(opt, cfg);
    auto on_closed = [closings] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(closings, &one, sizeof one);
    };
    dialers.push_back(std::make_unique<TcpDialer>(instrument, opt.port, opt.host, on_closed));
  };
  auto announce = [&] {
    if (many) {
      std::cout << "quillon-sim: " << count << " instruments of type " << opt.cfg.type << ", serials "
                << numbered_serial(opt.prefix, 1, count) << " to " << numbered_serial(opt.prefix, count, count)
                << ", connected to " << opt.host << ":" << opt.port << std::endl;
    } else {
      std::cout << "quillon-sim: type " << opt.cfg.type << " serial " << opt.cfg.serial << " connected to "
                << opt.host << ":" << opt.port << std::endl;
    }
  };
  std::uint64_t closed = 0;
  bool interrupted = false;
  std::size_t dialled = 0;
  auto dial_due = [&] {
    const std::size_t before = dialled;
    while (dialled < moments.size() && due(dialled) <= Clock::now()) dial(static_cast<int>(++dialled));
    if (before < moments.size() && dialled == moments.size()) announce();
  };
  dial_due();
  while (!interrupted && closed < static_cast<std::uint64_t>(count)) {
    int wait = -1;
    if (dialled < moments.size()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due(dialled) - Clock::now()).count();
      wait = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd p[2] = {{signals, POLLIN, 0}, {closings, POLLIN, 0}};
    if (::poll(p, 2, wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) interrupted = true;
    std::uint64_t n = 0;
    if ((p[1].revents & POLLIN) && ::read(closings, &n, sizeof n) == sizeof n) closed += n;
    if (!interrupted) dial_due();
  }
  for (auto& d : dialers) d->stop();
  ::close(closings);
  if (interrupted) return 0;
  std::cerr << (many ? "quillon-sim: the gateway closed every connection\n"
                     : "quillon-sim: the gateway closed the connection\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The model's own spectrum and answers; the options below override the rest.
  std::string type = "410";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--type") type = argv[i + 1];
  }
  Options opt;
  opt.cfg = model_defaults(type);
  // The setup reply names its measurement function, as real instruments'
  // do; without it the gateway's polling rounds fail.
  opt.cfg.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
  bool prefixGiven = false, countGiven = false, dialOverGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--type") opt.cfg.type = value();
      else if (a == "--subtype") opt.cfg.subtype = value();
      else if (a == "--serial") opt.cfg.serial = value();
      else if (a == "--name") opt.cfg.name = value();
      else if (a == "--port") opt.port = std::stoi(value());
      else if (a == "--host") opt.host = value();
      else if (a == "--pty") opt.pty = true;
      else if (a == "--weather") opt.weather = true;
      else if (a == "--split") opt.split = std::stoi(value());
      else if (a == "--slow") opt.slow = std::stoi(value());
      else if (a == "--file") opt.files.push_back(file_option(value()));
      else if (a == "--short-file") opt.shortFiles.push_back(file_option(value()));
      else if (a == "--count") {
        opt.count = std::stoi(value());
        countGiven = true;
      }
      else if (a == "--serial-prefix") {
        opt.prefix = value();
        prefixGiven = true;
      } else if (a == "--dial-over") {
        opt.dialOver = std::stod(value());
        dialOverGiven = true;
      } else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else {
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "quillon-sim: bad value for " << a << "\n";
      return 2;
    }
  }
  if (!prefixGiven) opt.prefix = opt.cfg.serial;
  if ((countGiven && (opt.count < 1 || opt.count > kMaxCount || opt.pty || opt.weather)) ||
      ((prefixGiven || dialOverGiven) && !countGiven) ||
      !(opt.dialOver >= 0 && opt.dialOver <= kMaxDialOver)) {
    std::cerr << "quillon-sim: --count takes 1 to " << kMaxCount
              << " networked instruments; --serial-prefix and --dial-over (0 to " << kMaxDialOver
              << " seconds) go with it\n";
    return 2;
  }
  if (opt.count > 0 && !valid_prefix(opt.prefix)) {
    std::cerr << "quillon-sim: a serial prefix is 1 to " << kMaxPrefix << " letters, digits, '-' or '_'\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  int signals = signal_descriptor(stopSignals);
  if (signals < 0) {
    std::cerr << "quillon-sim: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    if (opt.weather) {
      WeatherStation station;
      std::cout << station.path() << std::endl;
      const timespec second{1, 0};
      do {
        if (station.reporting())
          station.send_report({"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "0", "0"});
      } while (::sigtimedwait(&stopSignals, nullptr, &second) < 0);
      return 0;
    }
    if (opt.pty) {
      PtyLink link(make_instrument(opt, opt.cfg));
      std::cout << link.path() << std::endl;
      int got = -1;
      ::sigwait(&stopSignals, &got);
      return 0;
    }
    return run_dialers(opt, signals);
  } catch (const std::exception& e) {
    std::cerr << "quillon-sim: " << e.what() << "\n";
    return 1;
  }
}
