#pragma once

// The results table's view: a spreadsheet's keyboard and the framed
// current cell.

#include <QTreeView>

#include <functional>

namespace clipvane {

// The results table's view, with a spreadsheet's keyboard: the arrows
// move the current cell (Left and Right from column to column, never
// scrolling the table sideways on their own) and scroll it into view; Tab
// and Shift+Tab go to the next and previous Title or Comment cell, row by
// row; F2, Enter or Return edit the current cell (on another column, its
// row's Title cell), and typing on an editable cell starts an edit with
// what was typed. Escape cancels an edit. An edit opens only on a cell
// whose model flags say editable, and only while `may_edit` allows it.
// While it has the focus, the current cell is marked: drawn as if not
// selected, inside a frame in the palette's highlight colour, so that it
// stands out of a selected row and of an unselected one alike.
class table_view : public QTreeView {
    Q_OBJECT

public:
    explicit table_view(QWidget *parent = nullptr);

    // Asked before any editor opens; true when none is set.
    std::function<bool(const QModelIndex &index)> may_edit;
    // Told when the user asks to edit a Title or Comment cell that cannot
    // be edited (its model flags say so).
    std::function<void(const QModelIndex &index)> refused;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

public:
    // Scrolls both ways, so that the whole cell is in view where it fits,
    // and the row's Filename beside it where both fit: a cell is known by
    // its file.
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;

private:
    QModelIndex next_tag_cell(const QModelIndex &from, bool forward) const;
};

} // namespace clipvane
