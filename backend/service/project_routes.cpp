/*
 * Lists, creates, changes and deletes projects and the text, web page and file sources that belong
 * to them. Handlers that take a body parse it first, then check that legacy writes are allowed,
 * then look the project up, so the earliest failing step decides the error. The three ways of
 * adding a source each fill a ProjectSource and end in save_new_source, which looks the project up
 * again before storing. Web pages are fetched with a suspending call, and uploads are searched and
 * read on the worker pool, so other requests may run in between. Successful answers leave through
 * legacy_answer, which adds the legacy marks.
 */
#include "service/project_routes.hpp"

#include "common/json_reader.hpp"
#include "common/random.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "common/worker_pool.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/boundary.hpp"
#include "service/http_json.hpp"
#include "service/multipart_form.hpp"
#include "service/router.hpp"
#include "sources/source_store.hpp"
#include "sources/text_decoding.hpp"
#include "sources/text_extraction.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

using sources::ProjectRecord;
using sources::ProjectSource;

constexpr const char* PROJECT_NOT_FOUND = "资料空间不存在";
constexpr const char* SOURCE_NOT_FOUND = "资料不存在";
constexpr const char* UNNAMED_FILE = "资料";
// Room for the form's boundaries and part headers around the file itself.
constexpr std::size_t FORM_FRAMING_BYTES = 64 * 1024;

const FieldPath BODY{std::string("body")};

// A missing path parameter becomes an empty id, which then takes the same lookup as an id that is
// merely unknown.
std::string project_id_of(const Request& request) {
  return std::string(request.path_param("project_id").value_or(""));
}

// Whether writes are taken is told with every answer, so the pages offer
// only what the back end would accept.
constexpr const char* WRITES_HEADER = "X-Veltrin-Legacy-Writes";

Response legacy_answer(const nlohmann::json& body) {
  Response response = json_response(200, body);
  mark_legacy_response(response);
  // The switch is asked again for each answer, so the header follows its present value.
  response.headers.set(WRITES_HEADER, legacy_workspace_enabled() ? "enabled" : "disabled");
  return response;
}

// Turns a missing project into a 404, so callers can use the result without a check. They get
// their own copy: changes to it count only after save_project.
ProjectRecord require_project(ProjectRouteContext* c, const std::string& id) {
  std::optional<ProjectRecord> project = c->projects.get_project(id);
  if (!project) throw HttpError(404, std::string(PROJECT_NOT_FOUND));
  // The explicit move is needed because *project is not a plain local variable; without it the
  // record would be copied.
  return std::move(*project);
}

// --- projects -----------------------------------------------------------------

boost::asio::awaitable<Response> list_projects(ProjectRouteContext* c, Request&) {
  std::vector<ProjectRecord> projects = c->projects.list_projects();
  // One call fetches the counts for the whole list, instead of one query per project. A project
  // without runs has no entry in the map and is given 0.
  const auto counts = c->runs.count_runs_by_project();
  nlohmann::json body = nlohmann::json::array();
  for (ProjectRecord& project : projects) {
    const auto found = counts.find(project.id);
    project.run_count = found == counts.end() ? 0 : found->second;
    body.push_back(sources::to_json(project));
  }
  co_return legacy_answer(body);
}

boost::asio::awaitable<Response> create_project(ProjectRouteContext* c, Request& request) {
  // Parsing comes before the write check, so a body that cannot be read is reported as such even
  // while writes are off.
  const auto create = read_record<sources::ProjectCreate>(parse_json_body(request), BODY);
  require_legacy_workspace_write();
  ProjectRecord project;
  project.id = random_uuid();
  project.name = create.name;
  project.description = create.description;
  project.instructions = create.instructions;
  project.created_at = utc_now();
  // Copied rather than asked of the clock again, so a new project has exactly equal times.
  project.updated_at = project.created_at;
  c->projects.save_project(project);
  co_return legacy_answer(sources::to_json(project));
}

boost::asio::awaitable<Response> get_project(ProjectRouteContext* c, Request& request) {
  ProjectRecord project = require_project(c, project_id_of(request));
  const auto counts = c->runs.count_runs_by_project();
  const auto found = counts.find(project.id);
  // The count is filled in for this answer only; the stored project is not saved here.
  project.run_count = found == counts.end() ? 0 : found->second;
  co_return legacy_answer(sources::to_json(project));
}

boost::asio::awaitable<Response> change_project(ProjectRouteContext* c, Request& request) {
  const auto patch = read_record<sources::ProjectPatch>(parse_json_body(request), BODY);
  require_legacy_workspace_write();
  ProjectRecord project = require_project(c, project_id_of(request));
  // A field absent from the patch keeps its stored value, while one sent as an empty string is
  // present and overwrites it.
  if (patch.name) project.name = *patch.name;
  if (patch.description) project.description = *patch.description;
  if (patch.instructions) project.instructions = *patch.instructions;
  project.updated_at = utc_now();
  c->projects.save_project(project);
  co_return legacy_answer(sources::to_json(project));
}

boost::asio::awaitable<Response> delete_project(ProjectRouteContext* c, Request& request) {
  // The switch is checked before the delete, so while writes are off an unknown id gets the
  // refusal and not a 404.
  require_legacy_workspace_write();
  if (!c->projects.delete_project(project_id_of(request))) throw HttpError(404, std::string(PROJECT_NOT_FOUND));
  co_return legacy_answer({{"deleted", true}});
}

// --- sources ------------------------------------------------------------------

boost::asio::awaitable<Response> list_sources(ProjectRouteContext* c, Request& request) {
  // Looked up first so that an unknown project answers 404, which an empty array would not tell
  // apart from a project without sources.
  const ProjectRecord project = require_project(c, project_id_of(request));
  nlohmann::json body = nlohmann::json::array();
  for (const ProjectSource& source : c->projects.list_sources(project.id)) body.push_back(sources::to_json(source));
  co_return legacy_answer(body);
}

// Saves a source made after a wait: the project may have been deleted
// meanwhile, and a source must not outlive its project.
Response save_new_source(ProjectRouteContext* c, ProjectSource& source) {
  (void)require_project(c, source.project_id);
  // There is no suspension point between the project check and the save, so no other coroutine on
  // the same thread can delete the project in between. The id and time are set here, which is why
  // callers leave them empty.
  source.id = random_uuid();
  source.created_at = utc_now();
  c->projects.save_source(source);
  return legacy_answer(sources::to_json(source));
}

boost::asio::awaitable<Response> add_text_source(ProjectRouteContext* c, Request& request) {
  const auto create = read_record<sources::SourceTextCreate>(parse_json_body(request), BODY);
  require_legacy_workspace_write();
  ProjectSource source;
  source.project_id = require_project(c, project_id_of(request)).id;
  source.kind = sources::SourceKind::text;
  source.title = std::string(trim_unicode(create.title));
  // With "  abc\n" sent, the stored content is the 3 bytes "abc", but the size below is 6.
  source.content = std::string(trim_unicode(create.content));
  // Size and digest describe the text as it was sent.
  source.size_bytes = static_cast<std::int64_t>(create.content.size());
  source.sha256 = sources::content_hash(create.content);
  co_return save_new_source(c, source);
}

boost::asio::awaitable<Response> add_url_source(ProjectRouteContext* c, Request& request) {
  const auto create = read_record<sources::SourceURLCreate>(parse_json_body(request), BODY);
  require_legacy_workspace_write();
  // Checked before the fetch, so an unknown project costs no network request. Only the id is kept,
  // since save_new_source asks for the project again after the wait.
  const std::string project_id = require_project(c, project_id_of(request)).id;
  sources::FetchedPage page;
  try {
    page = co_await sources::fetch_webpage(create.url, c->fetch);
  } catch (const sources::SourceRefused& refusal) {
    // Both a refused address and a failed fetch are answered as 400 with the same prefix, followed
    // by the exception's own words.
    throw HttpError(400, std::string("网页导入失败：") + refusal.what());
  } catch (const sources::FetchFailed& failure) {
    throw HttpError(400, std::string("网页导入失败：") + failure.what());
  }
  ProjectSource source;
  source.project_id = project_id;
  source.kind = sources::SourceKind::url;
  const std::string title(trim_unicode(create.title));
  // A title made only of white space is trimmed to nothing and gives way to the page's own title.
  source.title = title.empty() ? page.title : title;
  source.content = std::move(page.text);
  source.url = std::move(page.url);
  source.media_type = "text/html";
  // Unlike a pasted text, a page is measured and hashed by the extracted text that is stored. This
  // must follow the move into source.content, because page.text no longer holds it.
  source.size_bytes = static_cast<std::int64_t>(source.content.size());
  source.sha256 = sources::content_hash(source.content);
  co_return save_new_source(c, source);
}

// The uploaded name without any folder part, "资料" when there is none.
std::string clean_file_name(std::string_view sent) {
  // A name in another encoding must not keep the source from being stored as JSON.
  std::string name = sent.empty() ? std::string(UNNAMED_FILE)
                     : is_valid_utf8(sent) ? std::string(sent)
                                           : sources::decode_charset(sent, "utf-8");
  // Both separators are cut, one after the other, since the sender may use either: "a/b\c.txt"
  // becomes "b\c.txt" here and "c.txt" on the next line.
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (const std::size_t backslash = name.rfind('\\'); backslash != std::string::npos) name = name.substr(backslash + 1);
  return name;
}

// Drops only the last extension: "report.final.pdf" gives "report.final", and a name without a dot
// is kept whole. The cut to MAX_SOURCE_TITLE counts code points, so it does not split a multi-byte
// character as a byte cut could.
std::string title_of_file(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return std::string(code_point_prefix(stem, sources::MAX_SOURCE_TITLE));
}

// What the worker hands back for an upload. It owns its strings, so nothing in it depends on the
// request body any longer.
struct ReadUpload {
  std::string filename;
  sources::ExtractedText extracted;
  std::int64_t size_bytes = 0;
  std::string sha256;
};

// Where the file lies in the form: found on a worker, read on a worker.
struct FormPart {
  std::string filename;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Works in two trips to the pool: the first finds the part named "file", the second cuts, extracts
// and hashes it. Between them, back in the coroutine, come the write check and the project lookup,
// so an upload that would be refused anyway is not extracted. The body is moved out of the request
// into shared ownership, and each piece of work holds its own reference.
boost::asio::awaitable<Response> add_file_source(ProjectRouteContext* c, Request& request) {
  // The body is the workers' to read; the request may end before they do.
  auto body = std::make_shared<const std::string>(std::move(request.body));
  const std::string content_type(request.header("Content-Type").value_or(""));
  // The work is a local, not a temporary of the co_await: g++ 12 destroys those twice.
  std::function<std::optional<FormPart>()> finding = [body, content_type]() -> std::optional<FormPart> {
    const std::optional<FormFile> file = find_form_file(content_type, *body, "file");
    if (!file) return std::nullopt;
    // The view points into *body, so the pointer difference is the position of the file: content
    // that starts at byte 150 and is 20 bytes long gives offset 150 and length 20. Plain numbers
    // carry no pointer that could outlive the buffer.
    return FormPart{file->filename, static_cast<std::size_t>(file->content.data() - body->data()),
                    file->content.size()};
  };
  const std::optional<FormPart> part = co_await c->pool.compute(std::move(finding));
  // A missing part is reported like a missing JSON field, with the path body, file. The same
  // answer covers a body that is not a usable form, as find_form_file gives nullopt for both.
  if (!part) throw ValidationError(FieldPath{std::string("body"), std::string("file")}, "缺少必填字段", "missing");
  require_legacy_workspace_write();
  const std::string project_id = require_project(c, project_id_of(request)).id;

  std::function<ReadUpload()> reading = [body, part = *part] {
    ReadUpload read;
    read.filename = clean_file_name(part.filename);
    // Never more than one byte past the limit is looked at: enough to
    // tell that a file is too large.
    const std::string_view bytes =
        std::string_view(*body).substr(part.offset, std::min(part.length, sources::MAX_UPLOAD_BYTES + 1));
    read.extracted = sources::extract_file_text(read.filename, bytes);
    // Size and digest are taken from the uploaded bytes, not from the text extracted from them.
    read.size_bytes = static_cast<std::int64_t>(bytes.size());
    read.sha256 = sources::content_hash(bytes);
    return read;
  };
  ReadUpload upload;
  try {
    upload = co_await c->pool.compute(std::move(reading));
  } catch (const sources::SourceRefused& refusal) {
    // A refusal by the extraction is the upload's fault, hence 400. Other exceptions are not
    // caught and pass on to the caller.
    throw HttpError(400, std::string(refusal.what()));
  }
  ProjectSource source;
  source.project_id = project_id;
  source.kind = sources::SourceKind::file;
  source.title = title_of_file(upload.filename);
  source.content = std::move(upload.extracted.text);
  source.filename = upload.filename;
  source.media_type = std::move(upload.extracted.media_type);
  source.size_bytes = upload.size_bytes;
  source.sha256 = std::move(upload.sha256);
  co_return save_new_source(c, source);
}

boost::asio::awaitable<Response> delete_source(ProjectRouteContext* c, Request& request) {
  require_legacy_workspace_write();
  const std::string source_id(request.path_param("source_id").value_or(""));
  // The project id is passed along with the source id, and false gives the 404 without telling
  // which of the two did not match.
  if (!c->projects.delete_source(project_id_of(request), source_id)) {
    throw HttpError(404, std::string(SOURCE_NOT_FOUND));
  }
  co_return legacy_answer({{"deleted", true}});
}

}  // namespace

void add_project_routes(Application& app, ProjectRouteContext& context) {
  ProjectRouteContext* c = &context;
  Router& router = app.router();
  router.add("GET", "/api/projects", [c](Request& r) { return list_projects(c, r); });
  router.add("POST", "/api/projects", [c](Request& r) { return create_project(c, r); });
  router.add("GET", "/api/projects/{project_id}", [c](Request& r) { return get_project(c, r); });
  router.add("PATCH", "/api/projects/{project_id}", [c](Request& r) { return change_project(c, r); });
  router.add("DELETE", "/api/projects/{project_id}", [c](Request& r) { return delete_project(c, r); });
  router.add("GET", "/api/projects/{project_id}/sources", [c](Request& r) { return list_sources(c, r); });
  router.add("POST", "/api/projects/{project_id}/sources/text", [c](Request& r) { return add_text_source(c, r); });
  router.add("POST", "/api/projects/{project_id}/sources/url", [c](Request& r) { return add_url_source(c, r); });
  RouteOptions upload;
  // Leaves room for one byte more than the largest file plus 65536 bytes of framing. A file just
  // over the limit therefore still fits and can be judged by the handler, where the cut at
  // MAX_UPLOAD_BYTES + 1 shows that it is too large.
  upload.body_limit = sources::MAX_UPLOAD_BYTES + 1 + FORM_FRAMING_BYTES;
  upload.too_large_message = "单个文件不能超过 10 MB";
  router.add("POST", "/api/projects/{project_id}/sources/file", [c](Request& r) { return add_file_source(c, r); },
             upload);
  router.add("DELETE", "/api/projects/{project_id}/sources/{source_id}",
             [c](Request& r) { return delete_source(c, r); });
}

}  // namespace veltrin::service
