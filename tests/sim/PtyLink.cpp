/*
 * Opens a pseudo-terminal pair, lets a StreamServer answer on the master end and holds the slave
 * end open until stop().
 */
#include "sim/PtyLink.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillon::sim {

PtyLink::PtyLink(std::shared_ptr<Instrument> instrument) : instrument_(std::move(instrument)) {
  int master = -1;
  char name[256] = {};
  termios raw{};
  // Raw mode prevents echo and newline translation, which would corrupt binary replies.
  cfmakeraw(&raw);
  if (::openpty(&master, &slave_, name, &raw, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name;
  server_ = std::make_unique<StreamServer>(instrument_, master);
}

PtyLink::~PtyLink() { stop(); }

void PtyLink::stop() {
  // Joins the serving thread before the slave end closes.
  if (server_) server_->stop();
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
}

}  // namespace quillon::sim
