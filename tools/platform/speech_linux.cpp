// pocketsphinx with its US English model, in the directory its package installs it to (given
// by the build as POCKETSPHINX_MODEL_DIR). One decoder per recogniser, loaded and run on the
// recogniser's worker thread; utterances are decoded one after the other, in the order they
// were started.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "speech.hpp"

namespace tools::platform::speech {

namespace {

const std::string& model_dir() {
  static const std::string dir = std::string(POCKETSPHINX_MODEL_DIR) + "/en-us";
  return dir;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const pcm::Format kDecoderFormat{pcm::SampleType::int16, 16000, 1, true};

// The worker: a queue of steps, one decoder, one open utterance at most.
class Worker {
 public:
  struct Begin {
    std::uint64_t id;
    ResultHandler handler;
  };
  struct Audio {
    std::uint64_t id;
    pcm::Buffer buffer;
  };
  struct End {
    std::uint64_t id;
  };
  struct Cancel {
    std::uint64_t id;
  };
  using Step = std::variant<Begin, Audio, End, Cancel>;

  Worker() : thread_([this] { run(); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void push(Step step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    ready_.notify_one();
  }

  std::uint64_t nextId() { return ++ids_; }

 private:
  void run() {
    load();
    for (;;) {
      Step step;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return quit_ || !steps_.empty(); });
        if (quit_) break;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      std::visit([this](auto& s) { handle(s); }, step);
    }
    if (open_) ps_end_utt(decoder_);
    if (decoder_) ps_free(decoder_);
    if (config_) cmd_ln_free_r(config_);
  }

  void load() {
    err_set_logfp(nullptr);  // standard error carries the tool's own diagnostics only
    const std::string hmm = model_dir() + "/en-us";
    const std::string lm = model_dir() + "/en-us.lm.bin";
    const std::string dict = model_dir() + "/cmudict-en-us.dict";
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                          "-logfn", "/dev/null", nullptr);
    if (config_) decoder_ = ps_init(config_);
  }

  void report(std::uint64_t id, std::optional<Result> result, bool error) {
    auto it = handlers_.find(id);
    if (it != handlers_.end()) it->second(std::move(result), error);
  }

  void close_open(bool tell) {
    if (!open_) return;
    std::uint64_t id = *open_;
    open_.reset();
    converter_.reset();
    if (ps_end_utt(decoder_) < 0) {
      if (tell) report(id, std::nullopt, true);
    } else if (tell) {
      const char* hyp = ps_get_hyp(decoder_, nullptr);
      report(id, Result{hyp ? hyp : "", true}, false);
    }
    handlers_.erase(id);
  }

  void handle(Begin& b) {
    close_open(true);
    handlers_[b.id] = std::move(b.handler);
    if (!decoder_ || ps_start_utt(decoder_) < 0) {
      report(b.id, std::nullopt, true);
      handlers_.erase(b.id);
      return;
    }
    open_ = b.id;
    last_.clear();
  }

  void handle(Audio& a) {
    if (open_ != a.id) return;
    if (!converter_ || !(converter_->input() == a.buffer.format)) {
      converter_ = pcm::Converter::create(a.buffer.format, kDecoderFormat);
    }
    pcm::Buffer out;
    std::size_t capacity = a.buffer.frames * 16000 / std::max<std::uint32_t>(a.buffer.format.rate, 1) + 64;
    if (!converter_ || !converter_->convert(a.buffer, capacity, out)) {
      report(a.id, std::nullopt, true);
      return;
    }
    if (out.frames == 0) return;
    std::vector<std::int16_t> samples(out.frames);
    std::memcpy(samples.data(), out.planes[0].data(), out.frames * 2);
    if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) < 0) {
      report(a.id, std::nullopt, true);
      return;
    }
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    std::string text = hyp ? hyp : "";
    if (text != last_) {
      last_ = text;
      report(a.id, Result{text, false}, false);
    }
  }

  void handle(End& e) {
    if (open_ == e.id) close_open(true);
  }

  void handle(Cancel& c) {
    if (open_ == c.id) close_open(false);
    handlers_.erase(c.id);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Step> steps_;
  bool quit_ = false;
  std::atomic<std::uint64_t> ids_{0};
  // The worker thread's own state.
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* decoder_ = nullptr;
  std::optional<std::uint64_t> open_;
  std::map<std::uint64_t, ResultHandler> handlers_;
  std::unique_ptr<pcm::Converter> converter_;
  std::string last_;
  std::thread thread_;  // last: starts once everything above exists
};

class SphinxRecognition : public Recognition {
 public:
  SphinxRecognition(std::shared_ptr<Worker> worker, std::uint64_t id) : worker_(std::move(worker)), id_(id) {}
  void append(const pcm::Buffer& buffer) override {
    if (!ended_) worker_->push(Worker::Audio{id_, buffer});
  }
  void endAudio() override {
    if (!ended_) worker_->push(Worker::End{id_});
    ended_ = true;
  }
  void cancel() override {
    ended_ = true;
    worker_->push(Worker::Cancel{id_});
  }

 private:
  std::shared_ptr<Worker> worker_;
  std::uint64_t id_;
  bool ended_ = false;
};

class SphinxRecognizer : public Recognizer {
 public:
  std::unique_ptr<Recognition> start(ResultHandler handler) override {
    std::uint64_t id = worker_->nextId();
    worker_->push(Worker::Begin{id, std::move(handler)});
    return std::make_unique<SphinxRecognition>(worker_, id);
  }

 private:
  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
};

}  // namespace

bool recognizerAvailable(std::string_view locale) {
  if (locale != "en-US") return false;
  return regular_file(model_dir() + "/en-us/mdef") && regular_file(model_dir() + "/en-us.lm.bin") &&
         regular_file(model_dir() + "/cmudict-en-us.dict");
}

std::unique_ptr<Recognizer> makeRecognizer(std::string_view locale) {
  if (!recognizerAvailable(locale)) return nullptr;
  return std::make_unique<SphinxRecognizer>();
}

}  // namespace tools::platform::speech
