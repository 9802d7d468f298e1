// The most chunk uploads this machine could take: what every stored chunk costs at least,
// sealing 2 MB with AES-256-GCM (OpenSSL EVP) and writing the sealed bytes to a new file with
// fsync, run by several threads at once for a fixed time. bench/upload.sh compares the server
// with it.
//
//   upload_limit DIR [THREADS] [SECONDS]
//
// Prints one line: "limit: {ops}/s {MB}/s threads={n} ops={total}".
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 2'000'000;

// Lays out `out` as a 12-byte random nonce, the ciphertext and a 16-byte tag; GCM adds no padding,
// so 2,000,000 bytes become 2,000,028. A caller that passes the same `out` again reuses its
// storage.
bool seal(const unsigned char* key, const std::vector<unsigned char>& plain, std::vector<unsigned char>& out) {
  out.resize(12 + plain.size() + 16);
  if (RAND_bytes(out.data(), 12) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0;
  int tail = 0;
  // The order matters: the label goes in as authenticated data (null output, 13 bytes) before any
  // plaintext, and the tag exists only after the final call. The second update overwrites `len`
  // with the ciphertext length. A failing step skips the rest, yet the context is still freed
  // below.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>("audio-chunk:x"), 13) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool write_synced(const std::string& path, const std::vector<unsigned char>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from `done`.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // Closes the descriptor even when fsync failed; either failure makes the result false.
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: upload_limit DIR [THREADS] [SECONDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is not a number gives 0 from atoi, which is raised to 1.
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) return 1;
  std::atomic<long> ops{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  // `t` is captured by value because the loop changes it; the rest is shared by reference and must
  // outlive the joins.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<unsigned char> plain(kChunk);
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 31 + t);
      std::vector<unsigned char> sealed;
      const std::string path = dir + "/limit-" + std::to_string(t) + ".bin";
      // The deadline is checked only between operations, so one begun in time still finishes and
      // counts.
      while (std::chrono::steady_clock::now() < until) {
        if (!seal(key, plain, sealed) || !write_synced(path, sealed)) {
          failed = true;
          return;
        }
        ++ops;
      }
      ::unlink(path.c_str());
    });
  for (auto& th : pool) th.join();
  if (failed) {
    std::fprintf(stderr, "upload_limit: sealing or writing failed\n");
    return 1;
  }
  // Measured after the joins to include those late finishes: 260 operations in 5.2 s give 50.0/s
  // and 100.0 MB/s.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_second = static_cast<double>(ops) / elapsed;
  std::printf("limit: %.1f/s %.1f MB/s threads=%d ops=%ld\n", per_second, per_second * kChunk / 1e6, threads,
              ops.load());
  return 0;
}
