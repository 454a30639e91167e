#pragma once

// The names under which the window saves what it remembers between runs.

#include <QString>

namespace clipvane {

// Where the reading limits are saved: the program's own settings, under
// the names the program gives itself (QSettings(maker_full_name, program_name)).
inline const QString program_name = QStringLiteral("Clipvane");
inline const QString file_time_key = QStringLiteral("reading/file_time_seconds");
inline const QString subfolders_key = QStringLiteral("scan/include_subfolders");
inline const QString remember_reads_key = QStringLiteral("reading/remember_reads");
inline const QString recent_folders_key = QStringLiteral("scan/recent_folders");
inline constexpr qsizetype recent_folder_count = 8;
inline const QString sort_column_key = QStringLiteral("table/sort_column");
inline const QString sort_order_key = QStringLiteral("table/sort_order");

} // namespace clipvane
