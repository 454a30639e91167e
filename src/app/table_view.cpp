#include "app/table_view.h"

#include "app/table_model.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace clipvane {

table_view::table_view(QWidget *parent) : QTreeView(parent)
{
    setTabKeyNavigation(true);
    setEditTriggers(DoubleClicked | EditKeyPressed | AnyKeyPressed);
}

QModelIndex table_view::next_tag_cell(const QModelIndex &from, bool forward) const
{
    // The Title and Comment cells in the order the eye reads them: along
    // the row as the headings stand, then on to the next row.
    QList<int> tag_columns;
    for (int visual = 0; visual < header()->count(); ++visual) {
        const int column = header()->logicalIndex(visual);
        if (is_tag_column(column) && !isColumnHidden(column))
            tag_columns.append(column);
    }
    if (tag_columns.isEmpty() || !model() || model()->rowCount() == 0)
        return from;
    int row = from.isValid() ? from.row() : (forward ? 0 : model()->rowCount() - 1);
    const qsizetype visual_here = from.isValid() ? header()->visualIndex(from.column()) : -1;
    // The first tag column past the current one in the direction of travel.
    qsizetype at = -1;
    if (forward) {
        for (qsizetype i = 0; i < tag_columns.size() && at < 0; ++i)
            if (!from.isValid() || header()->visualIndex(tag_columns[i]) > visual_here)
                at = i;
        if (at < 0 && from.isValid()) {
            if (row + 1 >= model()->rowCount())
                return from;
            ++row;
            at = 0;
        }
    } else {
        for (qsizetype i = tag_columns.size() - 1; i >= 0 && at < 0; --i)
            if (!from.isValid() || header()->visualIndex(tag_columns[i]) < visual_here)
                at = i;
        if (at < 0 && from.isValid()) {
            if (row == 0)
                return from;
            --row;
            at = tag_columns.size() - 1;
        }
    }
    return model()->index(row, tag_columns[at]);
}

QModelIndex table_view::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex current = currentIndex();
    switch (action) {
    case MoveNext:
    case MovePrevious:
        return next_tag_cell(current, action == MoveNext);
    case MoveLeft:
    case MoveRight: {
        // From cell to cell; the view itself would scroll sideways when
        // whole rows are selected.
        if (!current.isValid())
            return QTreeView::moveCursor(action, modifiers);
        const int step = (action == MoveRight) != (layoutDirection() == Qt::RightToLeft) ? 1 : -1;
        for (int visual = header()->visualIndex(current.column()) + step;
             visual >= 0 && visual < header()->count(); visual += step) {
            const int column = header()->logicalIndex(visual);
            if (!isColumnHidden(column))
                return current.siblingAtColumn(column);
        }
        return current;
    }
    default:
        return QTreeView::moveCursor(action, modifiers);
    }
}

bool table_view::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    QModelIndex target = index;
    // F2, Enter or Return on a cell that cannot be edited edits its row's
    // Title.
    if (trigger == EditKeyPressed && target.isValid() && !is_tag_column(target.column()))
        target = target.siblingAtColumn(title_column);
    // NoEditTriggers only asks whether an editor is open; every other
    // trigger opens one, and only where it may.
    if (trigger != NoEditTriggers) {
        if (!target.isValid())
            return false;
        if (trigger == AnyKeyPressed) {
            // Only a key that types something starts an edit; Ctrl+C and
            // the like are commands.
            const auto *key = static_cast<const QKeyEvent *>(event);
            if (!key || key->text().isEmpty() || !key->text().at(0).isPrint()
                || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
                return false;
        }
        if (!(target.flags() & Qt::ItemIsEditable)) {
            // Said only when the user asked for this cell's editor.
            if (refused && is_tag_column(target.column())
                && (trigger == DoubleClicked || trigger == EditKeyPressed || trigger == AnyKeyPressed))
                refused(target);
            return false;
        }
        if (may_edit && !may_edit(target))
            return false;
    }
    if (target != index) {
        setCurrentIndex(target);
        scrollTo(target);
    }
    return QTreeView::edit(target, trigger, event);
}

void table_view::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState
        && event->modifiers() == Qt::NoModifier) {
        if (edit(currentIndex(), EditKeyPressed, event))
            return;
    }
    // Typing on a Title or Comment cell that refuses edits is refused
    // there (edit says why), not taken as a search that moves to a row
    // whose name starts with what was typed.
    const QModelIndex current = currentIndex();
    if (state() != EditingState && current.isValid() && is_tag_column(current.column())
        && !(current.flags() & Qt::ItemIsEditable) && !event->text().isEmpty() && event->text().at(0).isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        edit(current, AnyKeyPressed, event);
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
    // Even where the cell stays the same (at an edge), it is brought
    // into view: the key was meant for it.
    if (state() != EditingState && currentIndex().isValid())
        scrollTo(currentIndex());
}

void table_view::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    QTreeView::scrollTo(index, hint);
    if (!index.isValid())
        return;
    const QRect cell = visualRect(index);
    int left = cell.left();
    int right = cell.right();
    if (!isColumnHidden(filename_column)) {
        const QRect name = visualRect(index.siblingAtColumn(filename_column));
        if (std::max(right, name.right()) - std::min(left, name.left()) < viewport()->width()) {
            left = std::min(left, name.left());
            right = std::max(right, name.right());
        }
    }
    const int width = viewport()->width();
    QScrollBar *bar = horizontalScrollBar();
    if (left < 0 || right - left >= width)
        bar->setValue(bar->value() + left);
    else if (right >= width)
        bar->setValue(bar->value() + right - width + 1);
}

void table_view::drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QTreeView::drawRow(painter, option, index);
    const QModelIndex current = currentIndex();
    if (!hasFocus() || !current.isValid() || current.row() != index.row() || isColumnHidden(current.column()))
        return;
    const QRect cell = visualRect(current);
    if (!cell.isValid())
        return;
    QStyleOptionViewItem mark;
    initViewItemOption(&mark);
    mark.rect = cell;
    mark.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    painter->save();
    painter->fillRect(cell, mark.palette.brush(QPalette::Active, QPalette::Base));
    itemDelegateForIndex(current)->paint(painter, mark, current);
    // Two pixels wide, inside the cell: the neighbours stay as they are.
    const QColor frame = mark.palette.color(QPalette::Active, QPalette::Highlight);
    const int thick = std::min({2, cell.width() / 2, cell.height() / 2});
    painter->fillRect(QRect(cell.left(), cell.top(), cell.width(), thick), frame);
    painter->fillRect(QRect(cell.left(), cell.bottom() - thick + 1, cell.width(), thick), frame);
    painter->fillRect(QRect(cell.left(), cell.top(), thick, cell.height()), frame);
    painter->fillRect(QRect(cell.right() - thick + 1, cell.top(), thick, cell.height()), frame);
    painter->restore();
}

void table_view::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QTreeView::currentChanged(current, previous);
    // The mark moves with the cell, within a row too.
    viewport()->update();
}

void table_view::focusInEvent(QFocusEvent *event)
{
    QTreeView::focusInEvent(event);
    viewport()->update();
}

void table_view::focusOutEvent(QFocusEvent *event)
{
    QTreeView::focusOutEvent(event);
    viewport()->update();
}

} // namespace clipvane
