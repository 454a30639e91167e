/*
 * Makes one file_edit per row, in the rows' order. A row that cannot be written keeps its place,
 * with a refusal where the others carry the scanned identity.
 */
#include "jobs/table_edits.h"

namespace clipvane {

std::vector<file_edit> edits_from_table(const std::vector<row_edit> &rows, const std::string &folder,
                                        const std::map<std::string, file_identity> &identities)
{
    std::vector<file_edit> edits;
    edits.reserve(rows.size());
    for (const row_edit &row : rows) {
        file_edit file;
        file.values.title = row.title;
        file.values.comment = row.comment;
        file.name = row.name;
        const std::string name = file.name.toUtf8().toStdString();
        // "/v" and "/v/" both give "/v/a.mp4" for "a.mp4".
        file.path = folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
        file.beneath = name;
        const auto found = identities.find(name);
        // Tested before the lookup's result is used, so an ambiguous name is refused even when an
        // identity was found under it.
        if (shown_name_is_ambiguous(identities, file.name))
            file.refusal = ambiguous_name_reason();
        else if (found != identities.end())
            file.scanned = found->second;
        else if (file.name.contains(QChar::ReplacementCharacter))
            file.refusal = QStringLiteral("its name is not valid UTF-8");
        else
            file.refusal = QStringLiteral("it changed since it was scanned");
        edits.push_back(std::move(file));
    }
    return edits;
}

} // namespace clipvane
