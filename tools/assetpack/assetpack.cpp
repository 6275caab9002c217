// assetpack: compiles files into a C++ source holding a Brotli-compressed asset table with a
// perfect-hash lookup (see src/app/asset_hash.h), plus optional raw blobs.
//
//   assetpack --out FILE.cpp --symbol NAME [--manifest FILE.tsv]
//             [--dir FOLDER]...            every file below FOLDER, keyed "/" + its relative path
//             [--file /KEY=PATH]...        one file under an explicit key
//             [--raw IDENT=PATH]...        an uncompressed blob `IDENT` (std::span<const unsigned char>)
//
// Fails with a message naming the file on unreadable input, a duplicate key or an empty table.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/asset_hash.h"

namespace fs = std::filesystem;
using voxlane::app::asset_slot;
using voxlane::app::asset_slot_hash;

namespace {

struct Input {
  std::string key;
  fs::path source;
  std::string bytes;
  std::string packed;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

std::string compress(const std::string& raw, const fs::path& source) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed on " + source.string());
  out.resize(n);
  return out;
}

struct Layout {
  std::uint64_t seed = 0;
  std::uint32_t buckets = 0, slots = 0;
  std::vector<std::uint32_t> disp;
  std::vector<int> slot_of_input;  // slot -> input index, -1 for empty
};

// Hash-and-displace: buckets are placed largest first, each with the first displacement that puts
// all its keys into free slots.
bool try_layout(const std::vector<Input>& in, std::uint64_t seed, Layout& out) {
  const auto n = static_cast<std::uint32_t>(in.size());
  out.seed = seed;
  out.slots = n + n / 4 + 1;
  out.buckets = std::max<std::uint32_t>(1, (n + 2) / 3);
  out.disp.assign(out.buckets, 0);
  out.slot_of_input.assign(out.slots, -1);
  std::vector<std::vector<int>> members(out.buckets);
  for (std::uint32_t i = 0; i < n; ++i) members[asset_slot_hash(in[i].key, seed, out.buckets).bucket].push_back(i);
  std::vector<std::uint32_t> order(out.buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });
  const std::uint64_t max_d = static_cast<std::uint64_t>(out.slots) * out.slots;
  for (auto b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint64_t d = 0; d < max_d && !placed; ++d) {
      std::vector<std::uint32_t> taken;
      bool ok = true;
      for (int i : members[b]) {
        auto s = asset_slot(asset_slot_hash(in[i].key, seed, out.buckets), static_cast<std::uint32_t>(d), out.slots);
        if (out.slot_of_input[s] != -1 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < taken.size(); ++k) out.slot_of_input[taken[k]] = members[b][k];
      out.disp[b] = static_cast<std::uint32_t>(d);
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

void write_bytes(std::ostream& o, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 32 == 31) o << '\n';
  }
}

std::string c_string(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') r += '\\', r += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      r += buf;
    } else r += static_cast<char>(c);
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  fs::path out_path, manifest_path;
  std::string symbol;
  std::vector<Input> inputs;
  std::vector<std::pair<std::string, fs::path>> raws;
  auto add = [&](std::string key, fs::path source) {
    for (auto& i : inputs)
      if (i.key == key)
        throw std::runtime_error("duplicate asset key " + key + " (" + i.source.string() + " and " + source.string() +
                                 ")");
    inputs.push_back({std::move(key), std::move(source), {}, {}});
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--out") out_path = v;
    else if (a == "--symbol") symbol = v;
    else if (a == "--manifest") manifest_path = v;
    else if (a == "--dir") {
      if (!fs::is_directory(v)) continue;  // an absent folder contributes nothing
      std::vector<fs::path> files;
      for (auto it = fs::recursive_directory_iterator(v); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".")) {
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file()) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (auto& f : files) add("/" + fs::relative(f, v).generic_string(), f);
    } else if (a == "--file") {
      auto eq = v.find('=');
      if (eq == std::string::npos || !v.starts_with("/")) throw std::runtime_error("--file wants /KEY=PATH, got " + v);
      add(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--raw") {
      auto eq = v.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--raw wants IDENT=PATH, got " + v);
      raws.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else throw std::runtime_error("unknown option " + a);
  }
  if (out_path.empty() || symbol.empty()) throw std::runtime_error("--out and --symbol are required");
  if (inputs.empty()) throw std::runtime_error("no assets given");
  for (auto& in : inputs) {
    in.bytes = read_all(in.source);
    in.packed = compress(in.bytes, in.source);
  }
  Layout layout;
  std::uint64_t seed = 1;
  while (!try_layout(inputs, seed, layout)) {
    if (++seed > 10000) throw std::runtime_error("no perfect hash found");
  }

  std::ostringstream o;
  o << "// Generated by tools/assetpack. Do not edit.\n#include \"app/asset_table.h\"\n\n"
    << "namespace voxlane::app::generated {\nnamespace {\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    o << "const unsigned char a" << i << "[] = {\n";
    write_bytes(o, inputs[i].packed);
    o << "};\n";
  }
  o << "const AssetEntry slots[] = {\n";
  for (auto idx : layout.slot_of_input) {
    if (idx < 0) o << "  {nullptr, nullptr, 0, 0},\n";
    else
      o << "  {" << c_string(inputs[idx].key) << ", a" << idx << ", sizeof a" << idx << ", " << inputs[idx].bytes.size()
        << "},\n";
  }
  o << "};\nconst std::uint32_t disp[] = {";
  for (auto d : layout.disp) o << d << ',';
  o << "};\n}  // namespace\n\nextern const AssetTable " << symbol << " = {slots, " << layout.slots << ", disp, "
    << layout.buckets << ", " << layout.seed << "ULL, " << inputs.size() << "};\n";
  for (auto& [ident, path] : raws) {
    const std::string bytes = read_all(path);
    o << "namespace {\nconst unsigned char raw_" << ident << "[] = {\n";
    write_bytes(o, bytes);
    o << "};\n}  // namespace\nextern const std::span<const unsigned char> " << ident << "{raw_" << ident
      << ", sizeof raw_" << ident << "};\n";
  }
  o << "}  // namespace voxlane::app::generated\n";

  {
    std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f) throw std::runtime_error("cannot write " + out_path.string());
  }
  if (!manifest_path.empty()) {
    std::ofstream m(manifest_path, std::ios::trunc);
    for (auto& in : inputs) m << in.key << '\t' << fs::absolute(in.source).string() << '\n';
    if (!m) throw std::runtime_error("cannot write " + manifest_path.string());
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "assetpack: " << e.what() << '\n';
  return 1;
}
