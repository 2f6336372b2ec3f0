/*
 * Answers the instrument's text commands from an in-memory configuration and a map of disk nodes
 * keyed by cluster number. Received bytes go through frame(), which cuts out whole commands;
 * plan() then gets each reply from handle() and bends it by the first matching rule. One mutex
 * guards the configuration, disk, rules and command log. It is not recursive, so code that already
 * holds it must go through the _locked helpers and disk_read, which expect it held and never take
 * it.
 */
#include "sim/Instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillon::sim {

namespace {

// An empty prefix matches any string, which is how a rule without a prefix applies to every
// command. A string shorter than the prefix does not match.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Keeps empty fields, so n separators give n + 1 fields: "a,,b" gives "a", "", "b". Callers rely
// on this when they check the field count.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Accepts a string only when the number uses all of it: "12" gives 12, while "12x", "" and
// out-of-range values give the fallback. With the default of -1, one test for negative also
// catches malformed fields.
long long to_number(const std::string& s, long long fallback = -1) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(s, &used);
    return used == s.size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

// Low byte first, written over bytes that must already exist: 0x1234 becomes 34 12.
void put16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string Instrument::fat_entry(const std::string& name, bool folder, std::uint32_t cluster, std::uint32_t size,
                                  DiskStamp stamp, unsigned char attribute) {
  std::string e(32, '\0');
  std::string base = name, ext;
  if (name != "." && name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string::npos) {
      base = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  // Padding and cutting yield exactly 11 bytes with no dot: "A1.RZL" becomes "A1", six spaces,
  // "RZL". Longer names are cut to 8 and 3 characters, and letter case is left alone.
  std::string padded = (base + "        ").substr(0, 8) + (ext + "   ").substr(0, 3);
  std::memcpy(e.data(), padded.data(), 11);
  // A nonzero attribute overrides the folder flag; otherwise 0x10 marks a directory and 0x20 an
  // ordinary file.
  e[11] = static_cast<char>(attribute ? attribute : folder ? 0x10 : 0x20);
  // FAT time has five bits for the hour, six for the minute and five for two-second units, so odd
  // seconds round down. 13:05:08 gives 26624 + 160 + 4 = 0x68A4.
  const unsigned time = (static_cast<unsigned>(stamp.hour) << 11) | (static_cast<unsigned>(stamp.minute) << 5) |
                        static_cast<unsigned>(stamp.second / 2);
  // Years count from 1980: 24 December 2023 gives (43 << 9) + (12 << 5) + 24 = 0x5798.
  const unsigned date = (static_cast<unsigned>(stamp.year - 1980) << 9) | (static_cast<unsigned>(stamp.month) << 5) |
                        static_cast<unsigned>(stamp.day);
  // Creation, last access and last write all show the same stamp; the access field has a date but
  // no time.
  put16(e, 14, time);
  put16(e, 16, date);
  put16(e, 18, date);
  // The cluster number is split, with its high half here and its low half at 26, so a reader must
  // join the two.
  put16(e, 20, (cluster >> 16) & 0xFFFF);
  put16(e, 22, time);
  put16(e, 24, date);
  put16(e, 26, cluster & 0xFFFF);
  put32(e, 28, folder ? 0 : size);
  return e;
}

InstrumentConfig model_defaults(const std::string& type) {
  InstrumentConfig config;
  config.type = type;
  // n band values x 100, rising from 30.00 dB in steps of 0.25.
  auto bands = [](int n) {
    std::vector<std::int16_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(3000 + 25 * i));
    return out;
  };
  // Vibration bands as a machine shows them: a hump of some 85 to 118 dB
  // (about 0.02 to 0.8 mm/s) over the bands, each axis a little lower than
  // the one before; n bands per axis, the axes one after the other.
  auto vibration_bands = [](int n) {
    std::vector<std::int16_t> out;
    for (int axis = 0; axis < 3; ++axis) {
      for (int i = 0; i < n; ++i) {
        // The half-band shift samples the sine at band centres, so the outer bands stay above the
        // floor and, with 15 bands, band 7 sits exactly on the peak.
        const double hump = 3300.0 * std::sin(3.14159265 * (i + 0.5) / n);
        // The last term adds 0, 2, 4, 1, 3 times 1.2 dB in turn, so neighbouring bands differ. The
        // sum cannot exceed 8500 + 3300 + 480 = 12280, well within 16 bits.
        out.push_back(static_cast<std::int16_t>(8500 + hump - 250 * axis + 120 * ((i * 7) % 5)));
      }
    }
    return out;
  };
  if (type == "410") {
    config.spectrum = vibration_bands(36);  // 36 bands (33 and three totals) on three axes
    // aw, Peak, Max, P-P, awv: about 0.1 to 0.6 m/s².
    config.vibrationLevelsDb = {100.0, 108.0, 112.0, 114.0, 102.0};
  } else if (type == "740" || type == "745") {
    config.spectrum = vibration_bands(15);  // 15 one-third octave bands from 0.8 Hz on three axes
    config.separation = "0.8";
    // RMS, Peak, Max, P-P, Peak Vector: about 0.3 to 1 mm/s.
    config.vibrationLevelsDb = {110.0, 114.0, 118.0, 120.0, 116.0};
  } else {
    // The vibration levels stay empty here, so vibration queries on these models get the fixed
    // text from the configuration.
    config.spectrum = bands(31);   // one-third octaves 20 Hz .. 20 kHz
  }
  return config;
}

// The order of the calls fixes the cluster numbers: add_file counts up from 100, which must agree
// with kA1 to kC3. The folders are stored directly because their numbers are constants outside
// that count.
Instrument::Instrument(InstrumentConfig config) : config_(std::move(config)) {
  disk_[kWorkingFolder] = DiskNode{"", true, {}, {}};
  // Not a child of the working folder, so no listing shows it; a client learns its number from
  // "#D,s,?;".
  disk_[kSetupFolder] = DiskNode{"SETUP", true, {}, {}};
  add_file(kWorkingFolder, "A1.RZL", file_content_for("A1.RZL", 3000));
  add_file(kWorkingFolder, "B2.WAV", file_content_for("B2.WAV", 70000));
  recordingCluster_ = add_file(kWorkingFolder, "REC.RZL", file_content_for("REC.RZL", 1024));
  disk_[kSubFolder] = DiskNode{"DIR1", true, {}, {}};
  disk_[kWorkingFolder].children.push_back(kSubFolder);
  add_file(kSubFolder, "C3.RZL", file_content_for("C3.RZL", 500));
}

// Byte i depends only on i, the name's length and its first letter, so shorter content is a prefix
// of longer content for the same name. "A1.RZL" starts at 78 + 65 = 143 and rises by 7 per byte,
// modulo 256. disk_read repeats this formula for generated files, so the two must change together.
std::string Instrument::file_content_for(const std::string& name, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((i * 7 + name.size() * 13 + name[0]) & 0xFF);
  return out;
}

// Returns the new file's cluster number. The folder must already exist, and equal names are not
// refused: lookups by name take the first.
int Instrument::add_file(int folderCluster, const std::string& name, const std::string& content, DiskStamp stamp) {
  std::lock_guard lock(mutex_);
  int cluster = nextCluster_++;
  disk_[cluster] = DiskNode{name, false, content, {}, stamp};
  disk_[folderCluster].children.push_back(cluster);
  return cluster;
}

int Instrument::add_folder(int parentCluster, const std::string& name, DiskStamp stamp) {
  std::lock_guard lock(mutex_);
  int cluster = nextCluster_++;
  disk_[cluster] = DiskNode{name, true, {}, {}, stamp};
  disk_[parentCluster].children.push_back(cluster);
  return cluster;
}

// Stores only the size, and disk_read computes the bytes asked for. The size must not be negative,
// since a negative value marks a node with stored content.
int Instrument::add_generated_file(int folderCluster, const std::string& name, long long size) {
  std::lock_guard lock(mutex_);
  int cluster = nextCluster_++;
  DiskNode node{name, false, {}, {}};
  node.generatedSize = size;
  disk_[cluster] = node;
  disk_[folderCluster].children.push_back(cluster);
  return cluster;
}

// The bytes go into the folder listing unchanged, so a length that is not a multiple of 32 would
// shift every entry after it.
void Instrument::add_raw_entry(int folderCluster, const std::string& entry) {
  std::lock_guard lock(mutex_);
  // Raw entries live under negative keys so they never shadow a real cluster.
  int key = -(nextCluster_++);
  // The key still uses up a number: with the counter at 104 this entry gets -104 and the next file
  // 105.
  DiskNode node;
  node.raw = entry;
  disk_[key] = node;
  disk_[folderCluster].children.push_back(key);
}

void Instrument::grow_recording(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto& node = disk_[recordingCluster_];
  // Builds the pattern at the new length and appends only its tail, so bytes a client has already
  // read stay the same and the file still equals file_content_for at its new size.
  node.content += file_content_for("REC.RZL", node.content.size() + bytes).substr(node.content.size());
}

void Instrument::set_created(int cluster, DiskStamp stamp) {
  std::lock_guard lock(mutex_);
  // An unknown cluster throws std::out_of_range instead of creating a node.
  disk_.at(cluster).stamp = stamp;
}

std::string Instrument::folder_bytes(int cluster) const {
  std::lock_guard lock(mutex_);
  return folder_bytes_locked(cluster);
}

// Builds the directory bytes afresh on each call, so a growing file shows its current size. An
// unknown cluster or a plain file gives an empty string, without even the end marker.
std::string Instrument::folder_bytes_locked(int cluster) const {
  auto it = disk_.find(cluster);
  if (it == disk_.end() || !it->second.folder) return {};
  std::string out;
  // The working folder acts as the root and has no dot entries. Its first child is therefore at
  // offset 0, which the entry offset in the "#D,W;" reply depends on.
  if (cluster != kWorkingFolder) {
    out += fat_entry(".", true, static_cast<std::uint32_t>(cluster), 0);
    out += fat_entry("..", true, kWorkingFolder, 0);
  }
  for (int child : it->second.children) {
    const auto& node = disk_.at(child);
    if (!node.raw.empty()) {
      out += node.raw;
      continue;
    }
    const auto size = node.generatedSize >= 0 ? node.generatedSize : static_cast<long long>(node.content.size());
    out += fat_entry(node.name, node.folder, static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(size),
                     node.stamp);
  }
  out += std::string(32, '\0');  // end marker
  return out;
}

// Looks only at direct children and skips raw entries. A generated file is built whole here, so
// large ones cost their full size in memory. An unknown folder throws std::out_of_range.
std::optional<std::string> Instrument::file_content(int folderCluster, const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (int child : disk_.at(folderCluster).children) {
    const auto& node = disk_.at(child);
    if (node.name != name || !node.raw.empty()) continue;
    if (node.generatedSize >= 0) return file_content_for(name, static_cast<std::size_t>(node.generatedSize));
    return node.content;
  }
  return std::nullopt;
}

// A non-empty upload replaces the built-in body, for its length as well as its bytes.
std::string Instrument::setup_body_locked() const {
  if (!uploaded_.empty()) return uploaded_;
  std::string body(config_.setupLength, '\0');
  // Each byte follows from its offset (40 at offset 40, 0 at offset 128), so a chunk read from the
  // wrong place usually shows.
  for (std::size_t i = 40; i < body.size(); ++i) body[i] = static_cast<char>(i & 0x7F);
  const std::string name = "SETTINGS";
  if (body.size() >= 34) std::memcpy(body.data() + 2, name.data(), std::min<std::size_t>(name.size(), 20));
  // The type code fills bytes 32 and 33, hence the minimum of 34. Type "410" is stored as 9A 01,
  // and a type that is not a number as 0.
  if (body.size() >= 34) {
    const unsigned type = static_cast<unsigned>(to_number(config_.type, 0));
    put16(body, 32, type);
  }
  return body;
}

std::string Instrument::setup_body() const {
  std::lock_guard lock(mutex_);
  return setup_body_locked();
}

std::string Instrument::setup_file() const {
  std::string header = "Ostrel";
  // The explicit length keeps the embedded zero bytes, and 6 + 5 + 21 makes up the 32 header
  // bytes. No lock is taken here because setup_body() takes it.
  header += std::string("\x1A\x00\x20\x00\x31", 5) + std::string(21, '\0');
  return header + setup_body();
}

std::string Instrument::uploaded_setup() const {
  std::lock_guard lock(mutex_);
  return uploaded_;
}

std::string Instrument::applied_setup() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

std::string Instrument::spectrum_reply() const {
  std::lock_guard lock(mutex_);
  return spectrum_reply_locked();
}

// Six header bytes, then the values as 16-bit integers, low byte first. There is no closing ';',
// so a reader must go by the length field.
std::string Instrument::spectrum_reply_locked() const {
  std::string s = "#3;";
  s += static_cast<char>(config_.spectrumMarker);
  s += "  ";
  // Overwrites the two spaces with the data length in bytes, not bands: five bands give 10.
  put16(s, 4, static_cast<unsigned>(config_.spectrum.size() * 2));
  for (auto v : config_.spectrum) {
    // The unsigned copy keeps the two's complement bits: -1234 becomes 0xFB2E and goes out as 2E
    // FB.
    auto u = static_cast<std::uint16_t>(v);
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>(u >> 8);
  }
  return s;
}

bool Instrument::measuring() const {
  std::lock_guard lock(mutex_);
  return config_.measuring;
}

std::vector<std::string> Instrument::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

InstrumentConfig Instrument::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Replaces the whole configuration, including the measuring flag that "#1,S1;" sets, so a change
// made between config() and this call is lost. The disk and any uploaded setup stay as they are.
void Instrument::set_config(const InstrumentConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

// Rules are tried in the order added, so an earlier rule hides a later one with the same prefix
// until its count runs out.
void Instrument::misbehave(Misbehaviour rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void Instrument::behave() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Works only on the caller's buffer, so it needs no lock, and each stream must keep its own. Bytes
// before a '#' are discarded: "xx#1,N?;#1,U" gives "#1,N?;" and leaves "#1,U" for the next call.
std::vector<std::string> Instrument::frame(std::string& pending) const {
  std::vector<std::string> out;
  for (;;) {
    auto hash = pending.find('#');
    if (hash == std::string::npos) {
      pending.clear();
      return out;
    }
    if (hash > 0) pending.erase(0, hash);
    if (starts_with(pending, "#9,")) {
      // "#9,<mode>,<length>," then the raw bytes, no closing ';'.
      auto c1 = pending.find(',', 3);
      auto c2 = c1 == std::string::npos ? std::string::npos : pending.find(',', c1 + 1);
      if (c2 == std::string::npos) return out;
      long long n = to_number(pending.substr(c1 + 1, c2 - c1 - 1));
      // Drops only the '#' of a header with an unusable length, so the scan resumes at the next
      // '#'.
      if (n < 0) {
        pending.erase(0, 1);
        continue;
      }
      // Cut by length, since the bytes may contain ';' or '#'. "#9,0,3,abc" has its last comma at
      // 6 and is complete at 6 + 1 + 3 = 10 bytes.
      if (pending.size() < c2 + 1 + static_cast<std::size_t>(n)) return out;
      out.push_back(pending.substr(0, c2 + 1 + static_cast<std::size_t>(n)));
      pending.erase(0, c2 + 1 + static_cast<std::size_t>(n));
      continue;
    }
    // A lone "#9" also ends up here and waits, as its form is not yet known.
    auto semi = pending.find(';');
    if (semi == std::string::npos) return out;
    out.push_back(pending.substr(0, semi + 1));
    pending.erase(0, semi + 1);
  }
}

ReplyPlan Instrument::plan(const std::string& command) {
  ReplyPlan p;
  // The command runs before any rule is looked at, so it is logged and takes effect even if its
  // reply is then lost. handle() must return before the lock below, as it takes the same mutex.
  p.reply = handle(command);
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!starts_with(command, it->prefix)) continue;
    // A copy, because the next line may erase the rule it came from.
    const Misbehaviour rule = *it;
    // Only positive counts run down; other values leave the rule in place until behave().
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    switch (rule.kind) {
      case Misbehaviour::Kind::Silence: p.silent = true; p.reply.clear(); break;
      case Misbehaviour::Kind::Split: p.pieceSize = rule.pieceSize; p.gapMs = rule.gapMs; break;
      case Misbehaviour::Kind::WrongGroup:
        if (p.reply.size() >= 2) p.reply[1] = p.reply[1] == '9' ? '8' : '9';
        break;
      case Misbehaviour::Kind::Garbage: p.reply = rule.garbage; break;
      case Misbehaviour::Kind::Drop: p.drop = true; p.reply.clear(); break;
      case Misbehaviour::Kind::DropMidReply: p.drop = true; p.reply = p.reply.substr(0, p.reply.size() / 2); break;
      case Misbehaviour::Kind::Slow: p.bytesPerSecond = rule.bytesPerSecond; break;
    }
    break;
  }
  return p;
}

std::string Instrument::handle(const std::string& command) {
  std::lock_guard lock(mutex_);
  // Long runs keep only the recent commands.
  if (commands_.size() >= 10000) commands_.erase(commands_.begin(), commands_.begin() + 5000);
  // An upload is logged without its bytes: "#9,0,3,abc" is kept as "#9,0,3,".
  commands_.push_back(starts_with(command, "#9,") ? command.substr(0, command.find(',', command.find(',', 3) + 1) + 1)
                                                 : command);
  return handle_locked(command);
}

// The swing depends only on the query count and the letter's position, so a fresh instrument
// repeats the same series. Levels move at most 6 dB either way. With 100.0 and 108.0 first, the
// first reply begins "#2,1,R100.0,P111.4".
std::string Instrument::vibration_reply_locked() {
  const auto& levels = config_.vibrationLevelsDb;
  if (levels.empty()) return config_.vibrations;
  static const char kLetters[] = {'R', 'P', 'M', 'Q', 'O'};
  const double n = static_cast<double>(vibrationQueries_++);
  std::string out = "#2,1";
  char number[32];
  for (std::size_t i = 0; i < levels.size() && i < sizeof kLetters; ++i) {
    // Two slow swings of a few dB: levels that move about by a factor of two.
    const double level = levels[i] + 4.0 * std::sin(n * 0.35 + static_cast<double>(i)) + 2.0 * std::sin(n * 1.3);
    std::snprintf(number, sizeof number, "%.1f", level);
    out += std::string(",") + kLetters[i] + number;
  }
  return out + ";";
}

// Exact commands are tested before the prefixes that would swallow them, such as "#4,4,?;" before
// "#4,4,", so the order of the tests matters. An empty result means the command has no reply.
std::string Instrument::handle_locked(const std::string& c) {
  const auto& k = config_;
  if (c == "#1,N?;") return "#1,N" + k.serial + ";";
  if (c == "#1,U?;") return "#1,U" + k.type + ";";
  if (c == "#7,US;") return "#7,US," + k.subtype + ";";
  if (c == "#7,UN;") return "#7,UN," + k.name + ";";
  if (c == "#1,W?;") return "#1,W" + k.firmware + ";";
  if (c == "#7,BS;") return "#7,BS," + k.battery + ";";
  if (c == "#7,NS;") return "#7,NS," + std::to_string(k.memory) + ";";
  if (c == "#7,NF;") return "#7,NF," + std::to_string(k.freeMemory) + ";";
  if (c == "#1,D?;") return "#1,D" + k.integrationPeriod + ";";
  if (c == "#1,M?;") return "#1,M" + k.spectrumType + ";";
  if (c == "#S,CC;") return std::string("#S,CC") + (k.fftSpectrum ? "1" : "3") + ";";
  if (c == "#7,FR;") return "#7,FR," + k.separation + ";";
  if (c == "#1,r?;") return "#1,r" + k.fftBandCode + ";";
  if (c == "#1,y?;") return "#1,y" + k.fftLinesCode + ";";
  if (c == "#1,Z?;") return std::string("#1,Z") + (k.vibrationMode ? "0" : "1") + ";";
  if (c == "#1,S?;") return std::string("#1,S") + (k.measuring ? "1" : "0") + ";";
  if (c == "#1,S1;" || c == "#1,S0;") {
    config_.measuring = c == "#1,S1;";
    return {};
  }
  if (c == "#7,RT;") return "#7,RT," + k.clock + ";";
  if (c == "#1;") return k.general;
  if (starts_with(c, "#2,a,")) return k.averaged;
  if (starts_with(c, "#2,M?,")) return k.values;
  if (starts_with(c, "#2,") && c.size() >= 3 && c.compare(c.size() - 3, 3, ",?;") == 0) return vibration_reply_locked();
  if (c == "#3,A?;" || c == "#3;") return spectrum_reply_locked();
  if (c == "#4,4,?;") return "#4,4," + std::to_string(setup_body_locked().size()) + ";";
  if (starts_with(c, "#4,4,")) {
    auto f = split(c.substr(0, c.size() - 1), ',');
    if (f.size() < 4) return "#4,?;";
    long long off = to_number(f[2]), len = to_number(f[3]);
    std::string body = setup_body_locked();
    if (off < 0 || len < 0 || static_cast<std::size_t>(off) > body.size()) return "#4,?;";
    // A length past the end is cut short: offset 1400, length 200 of 1500 bytes returns 100. An
    // offset equal to the size returns the prefix alone.
    return std::string("#4,4,000;") + body.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  }
  if (starts_with(c, "#9,")) {
    auto c1 = c.find(',', 3);
    auto c2 = c.find(',', c1 + 1);
    // Everything after the third comma is payload; later setup reads and length queries then use
    // it.
    uploaded_ = c.substr(c2 + 1);
    return "#9,1;";
  }
  if (starts_with(c, "#7,LS,")) {
    // Strips the six leading characters and the ';'. The name is only recorded and changes no
    // settings.
    applied_ = c.substr(6, c.size() - 7);
    return "#7,LS;";
  }
  if (c == "#7,LB;") return "#7,LB,REC;";
  if (c == "#7,LW;") return "#7,LW;";
  if (c == "#D,d,?;") return "#D,d,0," + std::to_string(working_) + ",1;";
  if (c == "#D,s,?;") return "#D,s,0," + std::to_string(kSetupFolder) + ",1;";
  if (starts_with(c, "#D,d,")) {
    auto f = split(c.substr(0, c.size() - 1), ',');
    if (f.size() != 4) return "#D,d,?;";
    long long folder = to_number(f[3]);
    auto it = disk_.find(static_cast<int>(folder));
    if (it == disk_.end() || !it->second.folder) return "#D,d,?;";
    // Later deletions act on this folder, while the recording query keeps looking in
    // kWorkingFolder.
    working_ = static_cast<int>(folder);
    return "#D,d;";
  }
  if (c == "#D,e;") {
    auto& node = disk_[working_];
    std::vector<int> keep;
    for (int child : node.children) {
      // Raw entries are not marked as folders, so they are deleted along with the files.
      if (disk_[child].folder) keep.push_back(child);
      else disk_.erase(child);
    }
    node.children = keep;
    return "#D,e;";
  }
  if (starts_with(c, "#D,e,")) {
    std::string name = c.substr(5, c.size() - 6);
    auto& node = disk_[working_];
    for (auto it = node.children.begin(); it != node.children.end(); ++it) {
      if (disk_[*it].name == name && !disk_[*it].folder) {
        // The node goes first, while the iterator still gives its key; erasing the child then
        // invalidates the iterator, so the loop must end here.
        disk_.erase(*it);
        node.children.erase(it);
        return "#D,e;";
      }
    }
    return "#D,e,?;";
  }
  if (c == "#D,W;" || c == "#D,L;") {
    const auto& rec = disk_[recordingCluster_];
    std::size_t index = 0;
    const auto& kids = disk_[kWorkingFolder].children;
    for (std::size_t i = 0; i < kids.size(); ++i)
      if (kids[i] == recordingCluster_) index = i;
    // The last number is the byte offset of the recording's entry in the folder listing. On a
    // fresh disk it is the third entry, so the reply is "#D,W,REC,1024,102,0,64;".
    return std::string("#D,") + c[3] + ",REC," + std::to_string(rec.content.size()) + "," +
           std::to_string(recordingCluster_) + ",0," + std::to_string(index * 32) + ";";
  }
  if (starts_with(c, "#D,r,") || starts_with(c, "#D,z,")) return disk_read(c);
  if (starts_with(c, "#D,R,0,")) {
    // Whether the file at that cluster is being recorded: last field 0.
    auto f = split(c.substr(0, c.size() - 1), ',');
    const bool recording = f.size() == 6 && to_number(f[3]) == recordingCluster_ && config_.measuring;
    return "#D,R,0," + (f.size() > 3 ? f[3] : std::string()) + ",0," + (recording ? "0" : "1") + ";";
  }
  // Unknown commands get an error that echoes their group: "#7,XX;" gives "#7,?;".
  return "#" + (c.size() > 1 ? std::string(1, c[1]) : std::string()) + ",?;";
}

// Expects six fields, the last three being cluster, offset and length. The reply header echoes the
// offset as asked but gives the count of bytes that really follow, which is 0 past the end.
std::string Instrument::disk_read(const std::string& c) {
  auto f = split(c.substr(0, c.size() - 1), ',');
  if (f.size() != 6) return "#D,?;";
  long long cluster = to_number(f[3]), off = to_number(f[4]), len = to_number(f[5]);
  auto it = disk_.find(static_cast<int>(cluster));
  if (it == disk_.end() || off < 0 || len < 0) return "#D,?;";
  const DiskNode& node = it->second;
  // Offset 5, length 10 becomes 11 bytes from offset 4, while the header still says 5. Folder
  // reads are exempt.
  if (!node.folder && config_.wordAlignedReads && off % 2 == 1) {
    --off;
    ++len;
  }
  std::string part;
  if (node.generatedSize >= 0) {
    // Clamped to what is left: offset 90, length 20 of 100 bytes gives 10, and an offset past the
    // end gives 0.
    const long long n = std::max(0LL, std::min(len, node.generatedSize - off));
    part.resize(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i)
      part[static_cast<std::size_t>(i)] =
          static_cast<char>(((off + i) * 7 + static_cast<long long>(node.name.size()) * 13 + node.name[0]) & 0xFF);
  } else {
    std::string data = node.folder ? folder_bytes_locked(static_cast<int>(cluster)) : node.content;
    // The test is needed because substr throws when the start lies past the end.
    part = static_cast<std::size_t>(off) >= data.size()
               ? std::string()
               : data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  }
  return "#D," + f[1] + ",0," + f[3] + "," + f[4] + "," + std::to_string(part.size()) + ";" + part;
}

}  // namespace quillon::sim
