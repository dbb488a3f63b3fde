#include "show/show_stores.h"

namespace show {

ShowStores::ShowStores(const std::filesystem::path& data, const std::filesystem::path& resources, ViewAccess view,
                       ShowRecords records)
    : changes(data),
      people(data, resources),
      chat(data),
      scenes(data, people, changes, std::move(view)),
      linecheck(data),
      history(data),
      show_files(std::move(records), people, changes, chat, scenes) {
    people.on_change([this] { changes.changed(); });
    chat.on_message([this] { changes.mark_dirty(); });
}

void ShowStores::load() {
    chat.load();
    scenes.load_remote();
    people.load();
    scenes.load_current_scene();
    linecheck.load();
    changes.recall_file();
}

}  // namespace show
