// quillon-sim: a simulated instrument for trying the gateway without
// hardware. It dials the gateway's instrument port, or serves a
// pseudo-terminal whose path it prints, until interrupted.
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "sim/Instrument.h"
#include "sim/PtyLink.h"
#include "sim/TcpDialer.h"
#include "sim/WeatherStation.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage() {
  std::cerr << "usage: quillon-sim [--type CODE] [--subtype N] [--serial S] [--name TEXT]\n"
               "                   [--port P] [--host 127.0.0.1] [--pty] [--split BYTES] [--slow BYTES_PER_S]\n"
               "       quillon-sim --weather\n"
               "  Dials HOST:PORT (the gateway's instrument port, default 8888) as a networked\n"
               "  instrument, or with --pty serves a pseudo-terminal and prints its path.\n"
               "  With --weather it serves a weather station on a pseudo-terminal (prints\n"
               "  its path) and sends one report line a second.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillon::sim;
  // The model's own spectrum and answers; the options below override the rest.
  std::string type = "410";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--type") type = argv[i + 1];
  }
  InstrumentConfig cfg = model_defaults(type);
  // The setup reply names its measurement function, as real instruments'
  // do; without it the gateway's polling rounds fail.
  cfg.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
  int port = 8888;
  std::string host = "127.0.0.1";
  bool pty = false;
  bool weather = false;
  int split = 0, slow = 0;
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
      if (a == "--type") cfg.type = value();
      else if (a == "--subtype") cfg.subtype = value();
      else if (a == "--serial") cfg.serial = value();
      else if (a == "--name") cfg.name = value();
      else if (a == "--port") port = std::stoi(value());
      else if (a == "--host") host = value();
      else if (a == "--pty") pty = true;
      else if (a == "--weather") weather = true;
      else if (a == "--split") split = std::stoi(value());
      else if (a == "--slow") slow = std::stoi(value());
      else if (a == "--help" || a == "-h") {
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
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  auto instrument = std::make_shared<Instrument>(cfg);
  if (split > 0) instrument->misbehave({Misbehaviour::Kind::Split, "", -1, static_cast<std::size_t>(split), 5});
  if (slow > 0) instrument->misbehave({Misbehaviour::Kind::Slow, "", -1, 3, 5, slow});
  try {
    if (weather) {
      WeatherStation station;
      std::cout << station.path() << std::endl;
      for (int tick = 0; !g_stop; ++tick) {
        if (station.reporting() && tick % 10 == 0)
          station.send_report({"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "0", "0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return 0;
    }
    if (pty) {
      PtyLink link(instrument);
      std::cout << link.path() << std::endl;
      while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      TcpDialer dialer(instrument, port, host);
      std::cout << "quillon-sim: type " << cfg.type << " serial " << cfg.serial << " connected to " << host << ":"
                << port << std::endl;
      while (!g_stop && !dialer.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (dialer.closed()) {
        std::cerr << "quillon-sim: the gateway closed the connection\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "quillon-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
