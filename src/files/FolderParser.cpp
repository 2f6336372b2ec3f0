#include "files/FolderParser.h"

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "Device/protocol/connectionHelper.h"
#include "core/TextFields.h"
#include "files/FileFactory.h"

namespace quillon {

namespace {

// FAT32 cluster numbers have 28 bits; 0 and 1 name no folder.
constexpr long long kLargestCluster = 0x0FFFFFFF;

// A serial's last tree and the link that walked it, so that the link's end
// lets go of its own tree only, never of one a newer link stored since.
struct CachedTree {
  FolderTree tree;
  const DeviceFileInterface* owner = nullptr;
};

std::mutex cacheMutex;  // guards cache(): a lookup sees a whole old or new tree
std::map<std::string, CachedTree>& cache() {
  static std::map<std::string, CachedTree> trees;
  return trees;
}

std::string join_folder(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The steps of "/DIR/SUB/NAME.EXT": what stands before the first "/" is dropped.
std::vector<std::string> path_steps(const std::string& path) {
  if (path.find('/') == std::string::npos) throw std::invalid_argument("path must hold a '/': " + path);
  auto steps = split_fields(path, '/');
  steps.erase(steps.begin());
  return steps;
}

FolderTree tree_of(const std::string& serial) {
  auto tree = FolderParser::lastParseResult(serial);
  if (!tree) throw NoFolderTree(serial);
  return tree;
}

std::string not_found(const std::string& path, const std::string& serial) {
  return "File " + path + " not found on device " + serial;
}

// The folder that holds the path's file; FileNotFound for a missing step.
const FolderNode& containing_folder(const FolderNode& root, const std::vector<std::string>& steps,
                                    const std::string& path, const std::string& serial) {
  const FolderNode* at = &root;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i] == ".") throw std::invalid_argument("Folder structure corrupted");
    at = at->folder(steps[i]);
    if (!at) throw FileNotFound(not_found(path, serial));
  }
  return *at;
}

}  // namespace

const FolderNode* FolderNode::folder(const std::string& name) const {
  for (const auto& [key, node] : folders)
    if (key == name) return node.get();
  return nullptr;
}

struct FolderParser::Walk {
  std::vector<long long> ancestors;  // clusters on the current path
  // Every folder read in this walk: a damaged listing that names one folder
  // from several places (or from its own children) reads it only once.
  std::set<long long> visited;
  long long records = 0;
  long long folders = 0;
};

FolderParser::FolderParser(long long address, DeviceFileInterface& files, std::string folderName,
                           FolderWalkLimits limits, LoggerClass* log)
    : folderAddress(address),
      deviceFileInterface(files),
      folderPath(std::move(folderName)),
      limits_(std::move(limits)),
      log_(log ? log : &logger()) {
  if (!limits_.sleeper) limits_.sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

const FileFilter& FolderParser::defaultFilter() {
  static const FileFilter filter;
  return filter;
}

FolderTree FolderParser::lastParseResult(const std::string& serial) {
  std::lock_guard lock(cacheMutex);
  auto it = cache().find(serial);
  return it == cache().end() ? nullptr : it->second.tree;
}

void FolderParser::storeParseResult(const std::string& serial, FolderTree tree, const DeviceFileInterface& owner) {
  std::lock_guard lock(cacheMutex);
  cache()[serial] = CachedTree{std::move(tree), &owner};
}

void FolderParser::forgetParseResult(const std::string& serial, const DeviceFileInterface& owner) {
  std::lock_guard lock(cacheMutex);
  auto it = cache().find(serial);
  if (it != cache().end() && it->second.owner == &owner) cache().erase(it);
}

FolderTree FolderParser::parseFolder() {
  auto serial = deviceFileInterface.get_serial();
  if (!serial) throw std::runtime_error("instrument serial unknown");
  storeParseResult(*serial, _parseFolder(), deviceFileInterface);
  return lastParseResult(*serial);
}

FolderTree FolderParser::_parseFolder() {
  Walk walk;
  return walk_folder(walk, folderAddress, folderPath, 0);
}

std::shared_ptr<FolderNode> FolderParser::walk_folder(Walk& walk, long long address, const std::string& folder,
                                                      int depth) {
  if (++walk.folders > limits_.maxFolders)
    throw std::runtime_error("more than " + std::to_string(limits_.maxFolders) + " folders on the disk");
  walk.ancestors.push_back(address);
  walk.visited.insert(address);
  auto node = std::make_shared<FolderNode>();
  node->address = address;
  const FileFactory factory;
  const int blockLength = singleSize * stepSize;
  long long offset = 0;
  long long entries = 0;
  int emptyReads = 0;
  for (;;) {
    auto block = deviceFileInterface.readFolderData(static_cast<int>(address), static_cast<int>(offset), blockLength);
    if (!block || block->empty()) {
      if (++emptyReads >= limits_.maxEmptyReads)
        throw std::runtime_error("No directory data from folder at address " + std::to_string(address) +
                                 " at offset " + std::to_string(offset) + ": " +
                                 (block ? std::string("empty blocks") : connectionHelper::last_failure()));
      limits_.sleeper(limits_.emptyReadPause);
      continue;
    }
    emptyReads = 0;
    // A remainder would shift every later entry: the block is refused whole.
    if (block->size() % singleSize != 0)
      throw std::runtime_error("Malformed directory block from folder at address " + std::to_string(address) +
                               " at offset " + std::to_string(offset) + ": " + std::to_string(block->size()) +
                               " bytes, not a whole number of " + std::to_string(singleSize) + "-byte entries");
    offset += static_cast<long long>(block->size());
    for (std::size_t at = 0; at < block->size(); at += singleSize) {
      const std::string_view entry = std::string_view(*block).substr(at, singleSize);
      if (entry[0] == '\0') {
        walk.ancestors.pop_back();
        return node;
      }
      if (++entries > limits_.maxEntries)
        throw std::runtime_error("folder at address " + std::to_string(address) + " has more than " +
                                 std::to_string(limits_.maxEntries) + " entries");
      DeviceFilePtr record;
      try {
        record = factory.parseBytes(entry);
      } catch (const std::exception& e) {
        log_->error("Error parsing file in folder at address " + std::to_string(address) + " with error: " + e.what());
        continue;
      }
      record->setPath(folder);
      if (!record->exists()) continue;
      if (record->name == "." || record->name == "..") continue;
      if (const auto problem = entry_name_problem(record->name); !problem.empty()) {
        log_->warning("Skipping directory entry " + json_string_text(record->name) + " in folder at address " +
                      std::to_string(address) + ": " + problem);
        continue;
      }
      if (record->isFolder()) {
        const long long cluster = record->address_;
        if (cluster < 2 || cluster > kLargestCluster) {
          log_->warning("Skipping folder " + record->name + " at address " + std::to_string(address) +
                        ": no valid first cluster (" + std::to_string(cluster) + ")");
          continue;
        }
        if (std::find(walk.ancestors.begin(), walk.ancestors.end(), cluster) != walk.ancestors.end()) {
          log_->warning("Skipping folder " + record->name + " at address " + std::to_string(address) +
                        ": it leads back to cluster " + std::to_string(cluster));
          continue;
        }
        if (walk.visited.count(cluster) > 0) {
          log_->warning("Skipping folder " + record->name + " at address " + std::to_string(address) +
                        ": cluster " + std::to_string(cluster) + " was read already in this walk");
          continue;
        }
        if (depth + 1 > limits_.maxDepth) {
          log_->warning("Skipping folder " + record->name + " at address " + std::to_string(address) +
                        ": deeper than " + std::to_string(limits_.maxDepth) + " folders");
          continue;
        }
        auto child = walk_folder(walk, cluster, join_folder(folder, record->name), depth + 1);
        auto same = std::find_if(node->folders.begin(), node->folders.end(),
                                 [&](const auto& f) { return f.first == record->name; });
        if (same != node->folders.end()) same->second = std::move(child);
        else node->folders.emplace_back(record->name, std::move(child));
        continue;
      }
      if (++walk.records > limits_.maxRecords)
        throw std::runtime_error("more than " + std::to_string(limits_.maxRecords) + " files on the disk");
      node->files.push_back(std::move(record));
    }
  }
}

namespace {

void flat(const FolderNode& node, const std::string& prefix, const FileFilter& filter,
          std::vector<DeviceFilePtr>& out) {
  for (const auto& [name, child] : node.folders) flat(*child, prefix + name + "/", filter, out);
  const std::string folder = prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix;
  for (const auto& file : node.files) {
    file->setPath(folder);
    if (filter(*file)) out.push_back(file);
  }
}

void flat_json(const FolderNode& node, const std::string& prefix, const FileFilter& filter, Json& out) {
  for (const auto& [name, child] : node.folders) flat_json(*child, prefix + name + "/", filter, out);
  for (const auto& file : node.files)
    if (filter(*file)) out.push_back(file->asDict(prefix));
}

Json tree_json(const FolderNode& node, const FileFilter& filter) {
  Json out = Json::object();
  for (const auto& [name, child] : node.folders) out[name] = tree_json(*child, filter);
  Json files = Json::array();
  for (const auto& file : node.files)
    if (filter(*file)) files.push_back(file->asDict());
  out["."] = std::move(files);
  return out;
}

}  // namespace

std::vector<DeviceFilePtr> FolderParser::FolderFlat(const FileFilter& filter) {
  auto tree = parseFolder();
  std::vector<DeviceFilePtr> out;
  flat(*tree, "/", filter, out);
  return out;
}

Json FolderParser::FolderFlatAsJson(const FileFilter& filter) {
  auto tree = parseFolder();
  Json out = Json::array();
  flat_json(*tree, "/", filter, out);
  return out;
}

Json FolderParser::FolderTreeAsJson(const FileFilter& filter) { return tree_json(*parseFolder(), filter); }

bool FolderParser::isFileAvailable(const std::string& serial, const std::string& path) {
  auto tree = tree_of(serial);
  const auto steps = path_steps(path);
  const FolderNode* at = tree.get();
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    at = at->folder(steps[i]);
    if (!at) return false;
  }
  return std::any_of(at->files.begin(), at->files.end(), [&](const auto& f) { return f->name == steps.back(); });
}

std::optional<std::string> FolderParser::getFileFolder(const std::string& serial, const std::string& path) {
  auto tree = tree_of(serial);
  const auto steps = path_steps(path);
  containing_folder(*tree, steps, path, serial);
  if (steps.size() < 2) return std::nullopt;
  return steps[steps.size() - 2];
}

std::optional<long long> FolderParser::fileFolderAddress(const std::string& serial, const std::string& path) {
  auto tree = tree_of(serial);
  const auto steps = path_steps(path);
  const FolderNode& folder = containing_folder(*tree, steps, path, serial);
  if (steps.size() < 2) return std::nullopt;
  return folder.address;
}

DeviceFilePtr FolderParser::findFile(const std::string& serial, const std::string& path) {
  auto tree = tree_of(serial);
  const auto steps = path_steps(path);
  const FolderNode& folder = containing_folder(*tree, steps, path, serial);
  for (const auto& file : folder.files)
    if (file->name == steps.back()) return file;
  return nullptr;
}

}  // namespace quillon
