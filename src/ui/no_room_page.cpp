#include "ui/no_room_page.hpp"

#include "ui/frame.hpp"

namespace ui {

std::string no_room_page(const Session* session, std::string_view message,
                         const std::map<std::string, std::string>& posted) {
  Html kept;
  for (const auto& [name, value] : posted) {
    if (name == "csrf" || value.empty()) continue;
    // No name: the box is never posted again by itself.
    kept += html::format(
        R"(<div><label>Seu texto, não salvo ({})<textarea rows="6" readonly data-copy-source>{}</textarea></label>)"
        R"(<button class="btn small" type="button" data-copy hidden>Copiar seu texto</button></div>)",
        name, value);
  }
  Html body = html::format(R"(<section class="narrow"><h1>Disco cheio</h1><p role="alert">{}</p>{}{})", message,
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
