// Compresses the shell's page folder into a tree of brotli streams (same relative paths) for
// embedding, and writes the script digests.
// usage: assetgen <page_dir> <file_list> <out_dir> <out_list>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Returns an empty string on failure. That cannot be mistaken for a result, because even empty
// input compresses to a stream of at least one byte. size goes in as the buffer's capacity and
// comes back as the length written, hence the resize.
static std::string Compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

// Gives the digest as a Content-Security-Policy source, in which the single quotes are part of the
// syntax. The 32 hash bytes become 44 base64 characters, so b64 has room for them and the
// terminating NUL.
static std::string ScriptDigest(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, md, sizeof md);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: assetgen <page_dir> <file_list> <out_dir> <out_list>\n";
    return 2;
  }
  fs::path pages = argv[1], outDir = argv[3];
  std::ifstream list(argv[2]);
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  // Clears the tree so that pages dropped from the list do not linger.
  fs::remove_all(outDir);
  std::ostringstream outList, digests;
  for (const auto& rel : files) {
    std::ifstream in(pages / rel, std::ios::binary);
    if (!in) {
      std::cerr << "assetgen: cannot read " << (pages / rel) << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string packed = Compress(ss.str());
    if (packed.empty()) {
      std::cerr << "assetgen: cannot compress " << rel << "\n";
      return 1;
    }
    fs::create_directories((outDir / "files" / rel).parent_path());
    std::ofstream(outDir / "files" / rel, std::ios::binary) << packed;
    outList << "files/" << rel << "\n";
    // The digest is taken from the original script text, not from the packed stream.
    if (rel.ends_with(".js")) digests << ScriptDigest(ss.str()) << "\n";
  }
  std::ofstream(outDir / "script-digests.txt") << digests.str();
  outList << "script-digests.txt\n";
  // The temporary stream closes at the end of this statement, before the rename. An error return
  // above therefore leaves an existing list untouched.
  std::ofstream(std::string(argv[4]) + ".tmp") << outList.str();
  fs::rename(std::string(argv[4]) + ".tmp", argv[4]);
  return 0;
}
