#include "ui/no_room_page.hpp"

#include "ui/frame.hpp"

namespace ui {

namespace {

// The fields of the site's forms that hold what a person writes, under the labels their forms
// give them, in the order the forms show them. The rest (the form's token, a revision, an id, a
// time or a choice the form filled in) is nobody's text and is not given back.
struct Written {
  std::string_view field;
  std::string_view label;
};
constexpr Written kWritten[] = {
    {"title", "Título"},      {"name", "Nome"},        {"label", "Nome na agenda"},
    {"email", "E-mail"},      {"address", "Endereço"}, {"agenda", "Pauta"},
    {"rough_notes", "Notas"}, {"body", "Texto"},       {"sections", "Seções"},
};

}  // namespace

std::string no_room_page(const core::Session* session, std::string_view message,
                         const std::map<std::string, std::string>& posted) {
  Html kept;
  for (const Written& w : kWritten) {
    auto it = posted.find(std::string(w.field));
    if (it == posted.end() || it->second.empty()) continue;
    // No name: the box is never posted again by itself.
    kept += html::format(
        R"(<div class="stack"><label>{}, não salvo<textarea rows="6" readonly data-copy-source>{}</textarea></label>)"
        R"(<p><button class="btn small" type="button" data-copy hidden>Copiar seu texto</button></p></div>)",
        w.label, it->second);
  }
  Html body = html::format(R"(<section class="narrow stack"><h1>Disco cheio</h1><p role="alert">{}</p>{}{})", message,
                           kept.empty() ? html::trusted("")
                                        : html::trusted(R"(<p class="muted">Nada do que você enviou foi salvo. )"
                                                        R"(Copie o texto abaixo antes de tentar de novo.</p>)"),
                           kept);
  body += html::trusted(R"(<p><a class="btn" href="/">Ir para as reuniões</a></p></section>)");
  PageFrame frame;
  frame.title = "Disco cheio";
  frame.session = session;
  return layout(frame, body);
}

}  // namespace ui
