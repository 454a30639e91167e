#include "app/main_window.h"

#include "app/branding.h"
#include "app/desktop.h"
#include "media/media_scan.h"
#include "report/csv_report.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace clipvane {

std::optional<QString> last_csv_path;
std::optional<QString> custom_export_folder;

namespace {

QPointer<QMainWindow> root;
QPointer<QTreeWidget> tree;

QWidget *build_button_row()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(0);
    layout->addStretch();
    const struct {
        const char *object_name;
        QString label;
        void (*command)();
    } buttons[] = {
        {"select_folder_button", QStringLiteral("Select Video Folder"), choose_folder},
        {"view_csv_button", QStringLiteral("View CSV"), view_csv},
        {"export_location_button", QStringLiteral("Set Export Location"), choose_export_folder},
    };
    for (const auto &entry : buttons) {
        auto *button = new QPushButton(entry.label);
        button->setObjectName(QLatin1String(entry.object_name));
        button->setFont(QFont(QStringLiteral("Arial"), 12));
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, entry.command);
        layout->addSpacing(10);
        layout->addWidget(button);
        layout->addSpacing(10);
    }
    layout->addStretch();
    return row;
}

QTreeWidget *build_table()
{
    auto *table = new QTreeWidget;
    table->setObjectName(QStringLiteral("tree"));
    table->setColumnCount(int(column_count));
    table->setHeaderLabels(QStringList(columns.cbegin(), columns.cend()));
    table->setRootIsDecorated(false);
    table->setItemsExpandable(false);
    table->setUniformRowHeights(true);
    table->setAllColumnsShowFocus(true);
    table->setWordWrap(false);
    table->header()->setStretchLastSection(false);
    for (int i = 0; i < int(column_count); ++i) {
        const bool wide = columns[std::size_t(i)] == QLatin1String("Filename")
            || columns[std::size_t(i)] == QLatin1String("Notes");
        table->setColumnWidth(i, wide ? 200 : 130);
    }
    return table;
}

void fill_table(const metadata_list &records)
{
    tree->clear();
    QList<QTreeWidgetItem *> rows;
    rows.reserve(qsizetype(records.size()));
    for (const metadata_record &record : records) {
        auto *row = new QTreeWidgetItem;
        const auto cells = record_cells(record);
        for (std::size_t i = 0; i < cells.size(); ++i)
            row->setText(int(i), cells[i].value_or(QStringLiteral("None")));
        rows.append(row);
    }
    tree->addTopLevelItems(rows);
}

} // namespace

QMainWindow *build_main_window()
{
    root = new QMainWindow;
    root->setObjectName(QStringLiteral("root"));
    root->setAttribute(Qt::WA_DeleteOnClose);
    root->setWindowTitle(window_title);
    root->resize(1100, 650);

    build_menu_bar(root);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    header->setAutoFillBackground(true);
    QPalette header_palette = header->palette();
    header_palette.setColor(QPalette::Window, QColor(QStringLiteral("#f0f0f0")));
    header->setPalette(header_palette);
    place_header_images(header);
    layout->addWidget(header);

    layout->addWidget(build_button_row());

    tree = build_table();
    auto *table_box = new QVBoxLayout;
    table_box->setContentsMargins(10, 10, 10, 10);
    table_box->addWidget(tree);
    layout->addLayout(table_box, 1);

    QWidget *footer = build_footer();
    auto *footer_box = new QHBoxLayout;
    footer_box->setContentsMargins(0, 5, 0, 5);
    footer_box->addWidget(footer, 0, Qt::AlignHCenter);
    layout->addLayout(footer_box);

    root->setCentralWidget(central);

    last_csv_path.reset();
    custom_export_folder.reset();
    return root;
}

void choose_folder()
{
    run_command(QStringLiteral("Scan Failed"), [] {
        const std::optional<QString> folder = desktop().choose_directory(root);
        if (!folder)
            return;
        const metadata_list records = scan_folder(*folder);
        if (records.empty()) {
            desktop().information(root, QStringLiteral("Scan Complete"),
                                  QStringLiteral("No video files found."));
            return;
        }
        fill_table(records);
        std::optional<std::string> export_folder;
        if (custom_export_folder)
            export_folder = QFile::encodeName(*custom_export_folder).toStdString();
        last_csv_path = display_path(write_csv(
            build_csv_path(QFile::encodeName(*folder).toStdString(), export_folder,
                           QDateTime::currentDateTime()),
            records));
        desktop().information(root, QStringLiteral("Export Complete"),
                              QStringLiteral("CSV saved as:\n") + *last_csv_path);
    });
}

void view_csv()
{
    run_command(QStringLiteral("Cannot Open CSV"), [] {
        if (last_csv_path && !last_csv_path->isEmpty() && QFileInfo::exists(*last_csv_path)) {
            desktop().open_with_default_app(*last_csv_path);
            return;
        }
        desktop().warning(root, QStringLiteral("No CSV"),
                          QStringLiteral("No metadata file available yet. Please run a scan first."));
    });
}

void choose_export_folder()
{
    run_command(QStringLiteral("Export Location Not Set"), [] {
        const std::optional<QString> folder = desktop().choose_directory(root);
        if (!folder)
            return;
        custom_export_folder = *folder;
        desktop().information(root, QStringLiteral("Export Folder Set"),
                              QStringLiteral("CSV files will now be saved to:\n") + *folder);
    });
}

} // namespace clipvane
