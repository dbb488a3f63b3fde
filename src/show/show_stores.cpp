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
      forecast(data),
      show_files(_with_show_end(std::move(records)), people, changes, chat, scenes) {
    people.on_change([this] { changes.changed(); });
    chat.on_message([this] { changes.mark_dirty(); });
}

ShowRecords ShowStores::_with_show_end(ShowRecords records) {
    records.show_end = [this] { return show_end_json(forecast.end()); };
    records.set_show_end = [this](const Json& v) {
        auto end = show_end_from_json(v);
        if (!end) return;   // unreadable: the end stays as it is
        forecast.set_end(*end);   // the import or the new show marks the change
    };
    return records;
}

void ShowStores::load() {
    chat.load();
    scenes.load_remote();
    people.load();
    scenes.load_current_scene();
    linecheck.load();
    forecast.load();
    changes.recall_file();
}

}  // namespace show
