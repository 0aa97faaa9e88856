// Source material: how long a 200-page text PDF and a 5 MB DOCX take to become
// text in-process, and, through the real back end, how long the upload of the
// PDF takes on the worker pool while /api/health keeps answering (its p50 and
// p99 with and without the uploads).

#include "sources/text_extraction.hpp"
#include "support/backend_process.hpp"
#include "support/document_fixtures.hpp"

#include "bench_load.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin;
using namespace veltrin::bench;
using namespace veltrin::testing;

namespace {

// Builds its PDF and DOCX in memory and times their extraction by direct calls, which is all it
// does when no back end is given. Otherwise it starts one, creates a project to hold the uploads,
// and measures health latency twice with the same load: first alone, then while a second thread
// uploads the PDF over and over. That thread owns the list of upload times until it is joined.
const std::string BOUNDARY = "veltrin-bench-boundary";

// Makes one string of 45 lines for each page, so 200 pages carry 9,000 lines, each with its own
// page and line number.
std::string text_pdf(int pages) {
  std::vector<std::string> texts;
  for (int page = 1; page <= pages; ++page) {
    std::string text;
    for (int line = 1; line <= 45; ++line) {
      text += "Page " + std::to_string(page) + " line " + std::to_string(line) +
              ": quarterly budget, delivery risks, staffing and the decision record.\n";
    }
    texts.push_back(std::move(text));
  }
  return make_pdf(texts);
}

// Paragraphs of varied words, so the archive does not deflate to nothing.
std::string docx_of_size(std::size_t bytes) {
  static const char* words[] = {"预算", "交付", "风险", "团队", "季度", "目标", "约束", "方案", "验证", "上线",
                                "budget", "delivery", "risk", "owner", "metric", "review", "plan", "scope"};
  // The fixed seed, used with plain remainders instead of a library distribution, gives the same
  // words on every run, so timings compare like with like.
  std::mt19937 random(7);
  std::vector<std::string> paragraphs;
  std::string docx;
  std::size_t estimate = 0;
  while (true) {
    std::string paragraph;
    for (int i = 0; i < 40; ++i) {
      paragraph += words[random() % (sizeof words / sizeof *words)];
      paragraph += std::to_string(random() % 1000);
      paragraph += ' ';
    }
    // Adds up uncompressed text, which only hints at the size of the archive.
    estimate += paragraph.size();
    paragraphs.push_back(std::move(paragraph));
    // Building the archive repacks every paragraph, so it is tried only once the text exceeds
    // three times the target, and then at each multiple of 500 paragraphs. For 5,000,000 bytes the
    // first try comes after 15,000,000 bytes of text; if that archive is too small, 500 more
    // paragraphs are added. The result can therefore be larger than asked for, but not smaller.
    if (estimate > bytes * 3 && paragraphs.size() % 500 == 0) {
      docx = make_docx(paragraphs);
      if (docx.size() >= bytes) return docx;
    }
  }
}

double median(std::vector<double> values) { return percentile(values, 0.5); }

// Times each call on its own and keeps the results in call order. Callers here ask for at least
// one repeat, since they go on to read the first or the largest element.
template <class Work>
std::vector<double> timed(int repeats, Work work) {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto started = Clock::now();
    work();
    ms.push_back(ms_since(started));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend_exe;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--backend") backend_exe = argv[i + 1];
  }
  const std::string pdf = text_pdf(200);
  const std::string docx = docx_of_size(5 * 1000 * 1000);
  std::printf("fixtures: 200-page PDF %.1f KB, DOCX %.2f MB\n", pdf.size() / 1024.0, docx.size() / 1e6);

  const auto pdf_ms = timed(5, [&] { (void)sources::extract_file_text("report.pdf", pdf); });
  const auto docx_ms = timed(5, [&] { (void)sources::extract_file_text("plan.docx", docx); });
  std::printf("in-process: 200-page PDF median %.1f ms (max %.1f); 5 MB DOCX median %.1f ms (max %.1f)\n",
              median(pdf_ms), *std::max_element(pdf_ms.begin(), pdf_ms.end()), median(docx_ms),
              *std::max_element(docx_ms.begin(), docx_ms.end()));
  // The in-process figures stand on their own, so leaving out --backend is a normal, successful
  // end.
  if (backend_exe.empty()) return 0;

  setenv("VELTRIN_BACKEND_EXE", backend_exe.c_str(), 1);
  const auto dir = fresh_temp_dir("bench-sources");
  BackendProcess backend(dir, {{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}, {"VELTRIN_ENABLE_LEGACY_WORKSPACE", "1"}});
  if (!backend.serving()) {
    std::cerr << "back end did not start:\n" << backend.output();
    return 1;
  }
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Veltrin-Internal-Token", TOKEN},
                                                                 {"Content-Type", "application/json"}};
  HttpConnection connection(backend.port());
  const auto created = connection.request("POST", "/api/projects", auth, R"({"name":"bench"})");
  if (!created || created->status != 200) return 1;
  // The id becomes part of the upload path, so the project must exist before the first upload.
  const std::string project = nlohmann::json::parse(created->body)["id"];
  // In the body each boundary is preceded by two hyphens and the last is followed by two more,
  // while the Content-Type header gives it bare. The PDF bytes go in unencoded, which works
  // because std::string keeps its length and may hold zero bytes.
  const std::string body = "--" + BOUNDARY +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.pdf\"\r\n\r\n" + pdf +
                           "\r\n--" + BOUNDARY + "--\r\n";
  const std::vector<std::pair<std::string, std::string>> upload_headers = {
      {"X-Veltrin-Internal-Token", TOKEN}, {"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}};
  // Opens a new connection for each call, so the measured times include connecting.
  const auto upload = [&] {
    HttpConnection uploader(backend.port());
    const auto answer =
        uploader.request("POST", "/api/projects/" + project + "/sources/file", upload_headers, body);
    if (!answer || answer->status != 200) {
      std::cerr << "upload failed: " << (answer ? answer->body : "no answer") << "\n";
      std::exit(1);
    }
  };
  // Keeps first-use costs out of both health measurements, and stops the program early if
  // uploading fails at all.
  upload();  // warm

  const double seconds = 4.0;
  const LoadResult idle = drive(backend.pid(), backend.port(), {"/api/health"}, false, 4, seconds);
  std::vector<double> upload_ms;
  std::thread uploads([&] {
    // New uploads stop at 3.5 s of the 4 s load, so one that takes under half a second still ends
    // while health is being measured.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds - 0.5);
    while (Clock::now() < until) upload_ms.push_back(timed(1, upload)[0]);
  });
  // Uses the same connection count and duration as the idle run, so the uploads are the intended
  // difference between the two.
  const LoadResult busy = drive(backend.pid(), backend.port(), {"/api/health"}, false, 4, seconds);
  // The upload times may be read only after this join, because the thread appends to the vector
  // without a lock.
  uploads.join();
  std::printf("health alone: p50 %.3f ms, p99 %.3f ms (%.0f/s)\n", idle.p50_ms, idle.p99_ms, idle.rate);
  // Failed health requests are reported here but do not change the exit status.
  std::printf("health during %zu uploads of the 200-page PDF: p50 %.3f ms, p99 %.3f ms (%.0f/s, %ld failed)\n",
              upload_ms.size(), busy.p50_ms, busy.p99_ms, busy.rate, busy.failed);
  std::printf("upload of the 200-page PDF through the back end: median %.1f ms (max %.1f)\n", median(upload_ms),
              *std::max_element(upload_ms.begin(), upload_ms.end()));
  backend.terminate();
  std::filesystem::remove_all(dir);
  return 0;
}
