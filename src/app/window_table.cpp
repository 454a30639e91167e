// The window's layout: the header, the buttons, the results table and
// its view, the footer and the status bar; where the table stands and
// what it shows.

#include "app/main_window.h"

#include "app/branding.h"
#include "app/edit_commands.h"
#include "app/table_model.h"
#include "app/table_view.h"
#include "app/window_settings.h"

#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaProperty>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

namespace {

// The view's editor hands what was typed to `commit` instead of setting
// it in the model itself: an edit is a step that can be undone.
class undoable_delegate : public QStyledItemDelegate {
public:
    undoable_delegate(std::function<void(const QModelIndex &, const QString &)> commit, QObject *parent)
        : QStyledItemDelegate(parent), commit_(std::move(commit))
    {
    }

    // Leaves the model argument unused and passes the index on as it is. The index belongs to the
    // view's model, the sorted and filtered one, so the receiver has to map it.
    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &index) const override
    {
        // The user property is the one Qt marks as an editor's main value, the text in a line
        // edit. Reading it this way needs no cast to a particular editor class.
        const QMetaProperty text = editor->metaObject()->userProperty();
        commit_(index, text.read(editor).toString());
    }

private:
    // Called without a check, so it must hold a function; an empty one would throw when an edit is
    // committed.
    std::function<void(const QModelIndex &, const QString &)> commit_;
};

// The results table: one line per row of `rows`, sorted by a click on a
// heading (ascending first), its Title and Comment cells edited with the
// keyboard of a spreadsheet (table_view).
table_view *make_table_view(QAbstractItemModel *rows)
{
    // Made without a parent: the layout in build_table takes it into the window.
    auto *view = new table_view;
    view->setObjectName(QStringLiteral("tree"));
    view->setModel(rows);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    // Lets the view measure one row and use its height for the rest, which keeps long tables
    // quick. It holds only while no row is taller than the others.
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setWordWrap(false);
    for (int i = 0; i < int(column_count); ++i) {
        // Columns are matched by heading text, so a renamed heading would fall back to 130 pixels.
        const bool wide = columns[std::size_t(i)] == QLatin1String("Filename")
            || columns[std::size_t(i)] == QLatin1String("Notes");
        view->setColumnWidth(i, wide ? 200 : 130);
    }
    // Notes, the last column, takes the room the others leave, and keeps
    // its 200 pixels where they leave less.
    view->header()->setStretchLastSection(true);
    // Sorted as the user last sorted, in this run or an earlier one.
    const QSettings saved(maker_full_name, program_name);
    bool known_column = false;
    // Text that is not a number clears known_column. A missing setting gives -1, which does
    // convert, so the range test below has to catch it, as it does a column number the table does
    // not have. In these cases the indicator is set to -1, which means no sorting.
    const int column = saved.value(sort_column_key, -1).toInt(&known_column);
    const bool descending = saved.value(sort_order_key).toString() == QLatin1String("descending");
    view->header()->setSortIndicator(known_column && column >= 0 && column < int(column_count) ? column : -1,
                                     descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    // Enabling sorting sorts at once by the header's indicator, so the saved column and order are
    // set first. The connection below comes last, so restoring them does not save them again.
    view->setSortingEnabled(true);
    QObject::connect(view->header(), &QHeaderView::sortIndicatorChanged, view, [](int section, Qt::SortOrder order) {
        QSettings changed(maker_full_name, program_name);
        changed.setValue(sort_column_key, section);
        changed.setValue(sort_order_key,
                         order == Qt::DescendingOrder ? QStringLiteral("descending") : QStringLiteral("ascending"));
        changed.sync();
    });
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The view then emits customContextMenuRequested in place of a menu of its own, and
    // build_table answers it with row_menu_.
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    return view;
}

} // namespace

QWidget *main_window::build_header()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    // A plain child widget does not paint its background by itself; without this the palette
    // colour set below would not show.
    header->setAutoFillBackground(true);
    QPalette header_palette = header->palette();
    header_palette.setColor(QPalette::Window, QColor(QStringLiteral("#f0f0f0")));
    header->setPalette(header_palette);
    place_header_images(header, desktop_);
    return header;
}

// Stacks the table: rows_ holds the files, shown_ sorts and filters them, tree_ displays shown_.
// An index from tree_ therefore belongs to shown_ and goes through mapToSource before its row is
// used with rows_.
QLayout *main_window::build_table()
{
    rows_ = new table_model(this);
    shown_ = new table_order(rows_, this);
    tree_ = make_table_view(shown_);
    connect(rows_, &table_model::edited, this, &main_window::edits_changed);
    // Never during a scan or a write.
    tree_->may_edit = [this](const QModelIndex &) { return !scanning(); };
    tree_->refused = [this](const QModelIndex &index) { refuse_edit(index); };
    // Why a row cannot be written is said of that row: it goes when the
    // user moves on, other messages stay their time.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        // Clears the bar only if it still shows the refusal; a newer message, such as the count of
        // copied rows, is left alone. The stored text is dropped either way.
        if (!refusal_shown_.isEmpty() && statusBar()->currentMessage() == refusal_shown_)
            statusBar()->clearMessage();
        refusal_shown_.clear();
    });
    // The view does not take ownership of a delegate, so tree_ is passed as its parent to delete
    // it. The committed text goes to change_cells as one change, which makes typing in a cell
    // undoable like the menu actions.
    tree_->setItemDelegate(new undoable_delegate(
        [this](const QModelIndex &shown, const QString &text) {
            const int row = shown_->mapToSource(shown).row();
            const QString action = shown.column() == title_column ? QStringLiteral("Title") : QStringLiteral("Comment");
            change_cells(action, {{rows_->file_name(row), shown.column(), text}});
        },
        tree_));
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // The row menu acts on the selection, so it does not open without one, nor during a scan.
        if (scanning() || !tree_->selectionModel()->hasSelection())
            return;
        // The position is given relative to the viewport, not the whole view with its header, so
        // it is mapped from there.
        row_menu_->exec(tree_->viewport()->mapToGlobal(at));
    });
    // The find field, shown by Ctrl+F above the table.
    find_bar_ = new QWidget;
    find_bar_->setObjectName(QStringLiteral("find_bar"));
    auto *find_box = new QHBoxLayout(find_bar_);
    find_box->setContentsMargins(0, 0, 0, 5);
    find_box->addWidget(new QLabel(QStringLiteral("Find:")));
    find_field_ = new QLineEdit;
    find_field_->setObjectName(QStringLiteral("find_field"));
    find_field_->setPlaceholderText(QStringLiteral("File name, title or comment"));
    find_field_->setClearButtonEnabled(true);
    find_box->addWidget(find_field_, 1);
    find_bar_->hide();
    // Filters anew at each change of the text, and also when hide_find clears the field.
    // edits_changed follows because the count it shows depends on which rows are visible.
    connect(find_field_, &QLineEdit::textChanged, this,
            [this](const QString &text) {
                shown_->set_text_filter(text, *tree_->selectionModel());
                edits_changed();
            });
    auto *close_find = new QShortcut(QKeySequence(Qt::Key_Escape), find_field_);
    // Escape closes the bar only while the find field itself has the focus, so it keeps its usual
    // meaning elsewhere, such as leaving a cell's editor.
    close_find->setContext(Qt::WidgetShortcut);
    connect(close_find, &QShortcut::activated, this, &main_window::hide_find);
    auto *table_box = new QVBoxLayout;
    table_box->setContentsMargins(10, 10, 10, 10);
    table_box->setSpacing(0);
    table_box->addWidget(find_bar_);
    table_box->addWidget(tree_);
    return table_box;
}

QLayout *main_window::build_footer_row()
{
    auto *footer_box = new QHBoxLayout;
    footer_box->setContentsMargins(0, 5, 0, 5);
    footer_box->addWidget(build_footer(desktop_), 0, Qt::AlignHCenter);
    return footer_box;
}

void main_window::add_status_bar()
{
    // A widget, not a status message: menus clear messages as they are
    // browsed.
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("scan_status"));
    // Added as a normal widget, so a temporary message covers it and it comes back when that
    // message ends.
    statusBar()->addWidget(status_, 1);
}

// The stretches at both ends keep the buttons centred. Each button has 10 pixels on either side,
// so neighbours stand 20 apart. Write Changes is kept in write_button_, apart from
// command_buttons_, because it is enabled on other terms.
QWidget *main_window::build_button_row()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(0);
    layout->addStretch();
    const struct {
        const char *object_name;
        QString label;
        void (main_window::*command)();
    } buttons[] = {
        {"select_folder_button", QStringLiteral("Select Video Folder"), &main_window::choose_folder},
        {"view_csv_button", QStringLiteral("View CSV"), &main_window::view_csv},
        {"export_location_button", QStringLiteral("Set Export Location"), &main_window::choose_export_folder},
        {"write_changes_button", QStringLiteral("Write Changes"), &main_window::write_changes},
    };
    for (const auto &entry : buttons) {
        auto *button = new QPushButton(entry.label);
        button->setObjectName(QLatin1String(entry.object_name));
        button->setFont(QFont(QStringLiteral("Arial"), 12));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, entry.command);
        // Write Changes is there only while there are edits to write.
        if (entry.command == &main_window::write_changes) {
            write_button_ = button;
            button->setEnabled(false);
        } else {
            command_buttons_.append(button);
        }
        layout->addSpacing(10);
        layout->addWidget(button);
        layout->addSpacing(10);
    }
    layout->addStretch();
    return row;
}

// Notes the selection, the current cell, the top row and the sideways scroll, for return_to to
// restore. Rows are noted by file name, since row numbers may mean other files once the table is
// filled again or sorted differently.
main_window::table_place main_window::place_in_table() const
{
    table_place place;
    for (const QModelIndex &shown : tree_->selectionModel()->selectedRows())
        place.selected.insert(rows_->file_name(shown_->mapToSource(shown).row()));
    const QModelIndex current = tree_->currentIndex();
    if (current.isValid()) {
        place.current = rows_->file_name(shown_->mapToSource(current).row());
        place.current_column = current.column();
    }
    // The index at the viewport's top left corner is the first visible row; in an empty table it
    // is invalid and no top is noted.
    const QModelIndex top = tree_->indexAt(QPoint(0, 0));
    if (top.isValid())
        place.top = rows_->file_name(shown_->mapToSource(top).row());
    place.horizontal = tree_->horizontalScrollBar()->value();
    return place;
}

void main_window::return_to(const table_place &place)
{
    // A place with no rows noted, as from an empty table, leaves the view alone, its sideways
    // scroll included.
    if (place.selected.isEmpty() && !place.current && !place.top)
        return;
    // One flag for each row of the table model, found in a single pass by file name. Names no
    // longer in the table match nothing and are dropped silently.
    std::vector<bool> selected(std::size_t(rows_->rowCount()));
    int current = -1;
    int top = -1;
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const QString name = rows_->file_name(row);
        selected[std::size_t(row)] = place.selected.contains(name);
        if (place.current && name == *place.current)
            current = row;
        if (place.top && name == *place.top)
            top = row;
    }
    QItemSelectionModel &selection = *tree_->selectionModel();
    shown_->select_source_rows(selection, selected);
    // shown_row is tested because a filter can hide a row that is still in the model. NoUpdate
    // moves the current cell without touching the selection just restored.
    if (current >= 0 && shown_->shown_row(current) >= 0)
        selection.setCurrentIndex(shown_->index(shown_->shown_row(current), place.current_column),
                                  QItemSelectionModel::NoUpdate);
    // Comes after the current cell is set, because that can scroll the view to the cell and would
    // undo this position.
    if (top >= 0 && shown_->shown_row(top) >= 0)
        tree_->scrollTo(shown_->index(shown_->shown_row(top), 0), QAbstractItemView::PositionAtTop);
    // Last, since scrolling to column 0 above can also move the view sideways.
    tree_->horizontalScrollBar()->setValue(place.horizontal);
}

// Replaces the widths set by make_table_view or dragged by the user with ones that suit the
// contents and headings.
void main_window::fit_columns()
{
    for (int column = 0; column < int(column_count); ++column)
        tree_->resizeColumnToContents(column);
}

void main_window::apply_attention_filter()
{
    // The selection model is passed along, as for the text filter, so that the selection can be
    // handled together with the change of visible rows.
    shown_->set_only_attention(attention_filter_->isChecked(), *tree_->selectionModel());
    // The count shown while Find narrows the rows.
    edits_changed();
}

} // namespace clipvane
