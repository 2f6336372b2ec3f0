#pragma once
// A simulated instrument: answers the command protocol from a model chosen
// by type code, with known values, a setup, spectra and a small FAT disk
// with a file that grows while it is recorded. Transports (TcpDialer,
// PtyLink, InProcessLink) carry its bytes; misbehaviour rules make it go wrong
// on purpose. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon::sim {

struct InstrumentConfig {
  std::string type = "410";
  std::string subtype = "1";
  std::string serial = "12345";
  std::string name = "Sim";
  std::string firmware = "1.00";
  std::string battery = "85,1";
  long long memory = 4096;
  long long freeMemory = 2048;
  std::string integrationPeriod = "1s";
  std::string spectrumType = "3";
  bool measuring = false;
  std::string clock = "13,5,9,24,12,2023";  // hour, minute, second, day, month, year
  std::string values = "#2,1,M64.3,R58.1,P70.0,2,M70.2,R61.0;";
  std::string averaged = "#2,1,M60.0,R55.0,2,M62.0,R57.0;";
  std::string general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
  std::string vibrations = "#2,1,R1.5,P2.5,M3.5,Q4.5,O5.5;";
  // When set, the vibration reply carries these levels in dB for the
  // letters R, P, M, Q and O of profile 1 instead of `vibrations`, each a
  // few dB up or down on every query, as a running machine varies.
  std::vector<double> vibrationLevelsDb;
  std::vector<std::int16_t> spectrum = {-1234, 10000, 2500, 4410, 5000};  // band value x 100
  unsigned char spectrumMarker = 32;
  // Spectrum kind and line spacing as the models report them: the 740/745
  // answer "#S,CC;" (1 FFT, 3 bands) and "#7,FR;" (line spacing, or the
  // first band frequency); the 870/875 "#1,r?;" / "#1,y?;" (band and lines
  // codes) and "#1,Z?;" (0 in vibration mode).
  bool fftSpectrum = false;
  std::string separation = "0.8";
  std::string fftBandCode = "4";
  std::string fftLinesCode = "1";
  bool vibrationMode = false;
  std::size_t setupLength = 1500;
  // A file read at an odd offset answers from the even byte before it, one
  // byte more than asked (a disk read in 16-bit words).
  bool wordAlignedReads = false;
};

// The settings of a realistic instrument of model `type`: a spectrum with
// as many bands as the model sends, so that each band gets its label.
InstrumentConfig model_defaults(const std::string& type);

// One way of going wrong. A rule applies to commands that begin with
// `prefix` (every command when empty), `times` times (-1: always).
struct Misbehaviour {
  enum class Kind {
    Silence,       // no reply at all
    Split,         // reply in pieces of `pieceSize` bytes, `gapMs` apart
    WrongGroup,    // reply echoes another group ("#1" -> "#9")
    Garbage,       // `garbage` bytes in place of the reply
    Drop,          // the link is closed instead of replying
    DropMidReply,  // half the reply, then the link is closed
    Slow,          // reply at `bytesPerSecond`
  };
  Kind kind = Kind::Silence;
  std::string prefix{};  // commands it applies to; empty: every command
  int times = -1;
  std::size_t pieceSize = 3;
  int gapMs = 5;
  int bytesPerSecond = 2000;
  std::string garbage = std::string("\x01\xfe junk", 7);
};

// What a transport does with one command.
struct ReplyPlan {
  std::string reply;          // may be empty (commands without reply)
  bool silent = false;
  bool drop = false;          // close the link (after `reply` when non-empty)
  std::size_t pieceSize = 0;  // 0: one write
  int gapMs = 0;
  int bytesPerSecond = 0;     // 0: full speed
};

// Creation time stamp of a directory entry.
struct DiskStamp {
  int year = 2023, month = 12, day = 24, hour = 13, minute = 5, second = 8;
};

// One file or folder of the simulated disk.
struct DiskNode {
  std::string name;  // short name with extension ("A1.RZL") or folder name
  bool folder = false;
  std::string content;  // files
  std::vector<int> children;  // folders: clusters of their entries
  DiskStamp stamp{};
  std::string raw{};              // a directory entry given byte for byte
  long long generatedSize = -1;   // files whose bytes are made on each read
};

class Instrument {
 public:
  explicit Instrument(InstrumentConfig config = {});

  // The model's answer to one complete command (for "#9," uploads: the
  // command text with its bytes).
  std::string handle(const std::string& command);
  ReplyPlan plan(const std::string& command);
  void misbehave(Misbehaviour rule);
  void behave();  // drops every rule

  // Splits a byte stream into commands; keeps an incomplete tail.
  std::vector<std::string> frame(std::string& pending) const;

  // Disk: the working folder is cluster 5 with A1.RZL, B2.WAV, REC.RZL (being
  // recorded) and folder DIR1 (cluster 40) holding C3.RZL.
  int add_file(int folderCluster, const std::string& name, const std::string& content, DiskStamp stamp = {});
  int add_folder(int parentCluster, const std::string& name, DiskStamp stamp = {});
  // A file of `size` bytes of file_content_for(name, size) that is never held
  // whole (large transfers).
  int add_generated_file(int folderCluster, const std::string& name, long long size);
  // A directory entry exactly as given (odd names, deleted entries, links
  // back to an ancestor folder); its cluster number is the entry's own.
  void add_raw_entry(int folderCluster, const std::string& entry);
  // The 32-byte short-name entry the disk writes for a node.
  static std::string fat_entry(const std::string& name, bool folder, std::uint32_t cluster, std::uint32_t size,
                               DiskStamp stamp = {}, unsigned char attribute = 0);
  int recording_cluster() const { return recordingCluster_; }
  void grow_recording(std::size_t bytes);
  // The creation time the directory entry of `cluster` shows.
  void set_created(int cluster, DiskStamp stamp);
  std::string folder_bytes(int cluster) const;
  std::optional<std::string> file_content(int folderCluster, const std::string& name) const;
  static std::string file_content_for(const std::string& name, std::size_t size);

  std::string setup_body() const;
  std::string setup_file() const;  // 32-byte header + body
  std::string uploaded_setup() const;
  std::string applied_setup() const;
  std::string spectrum_reply() const;
  bool measuring() const;
  std::vector<std::string> commands() const;
  InstrumentConfig config() const;
  void set_config(const InstrumentConfig& config);

  static constexpr int kWorkingFolder = 5;
  static constexpr int kSubFolder = 40;
  static constexpr int kSetupFolder = 7;
  // Clusters of the disk's files as the constructor makes them.
  static constexpr int kA1 = 100, kB2 = 101, kRec = 102, kC3 = 103;

 private:
  std::string handle_locked(const std::string& command);
  std::string folder_bytes_locked(int cluster) const;
  std::string disk_read(const std::string& command);
  std::string setup_body_locked() const;
  std::string spectrum_reply_locked() const;
  std::string vibration_reply_locked();

  mutable std::mutex mutex_;
  InstrumentConfig config_;
  std::vector<Misbehaviour> rules_;
  std::vector<std::string> commands_;
  std::map<int, DiskNode> disk_;
  int nextCluster_ = 100;
  int working_ = kWorkingFolder;
  int recordingCluster_ = 0;
  std::uint64_t vibrationQueries_ = 0;
  std::string uploaded_;
  std::string applied_;
};

}  // namespace quillon::sim
