// The window's keyboard, undo, clipboard, opener answers and export
// folder checks, on the real window and real files.
#include "app/clipboard_text.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "app/outcome_text.h"
#include "app/table_model.h"
#include "fake_desktop.h"
#include "fix/side_files.h"
#include "gui_support.h"
#include "test_support.h"

#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// In milliseconds. It is the upper bound of a wait, not a delay: QTest::qWaitFor returns as soon
// as its condition holds, so a generous bound costs nothing when a test passes and leaves room on
// a slow machine.
constexpr int a_minute = 60000;

// Each value goes through tab_separated as the middle field of a row, between "x" and "y", so that
// a wrongly placed quote or tab shows up as a shifted neighbour. The same text is then read back,
// which ties the writer and the reader to one format.
TEST(ClipboardText, QuotesOnlyWhatASpreadsheetWouldSplitAndReadsItBack)
{
    const struct {
        // An absent value and an empty one both become an empty field, so the difference is lost
        // in the text. That is why the value read back is compared with value_or(QString()) and
        // not with the optional itself.
        std::optional<QString> value;
        QString field;
    } cases[] = {
        {QStringLiteral("plain, with a comma"), QStringLiteral("plain, with a comma")},
        {std::nullopt, QString()},
        {QString(), QString()},
        {QStringLiteral("a\tb"), QStringLiteral("\"a\tb\"")},
        {QStringLiteral("line one\nline two"), QStringLiteral("\"line one\nline two\"")},
        {QStringLiteral("cr\r"), QStringLiteral("\"cr\r\"")},
        {QStringLiteral("say \"hi\""), QStringLiteral("\"say \"\"hi\"\"\"")},
        {QStringLiteral("caf\u00e9 \u2615"), QStringLiteral("caf\u00e9 \u2615")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        const QString text = tab_separated({{QStringLiteral("x"), c.value, QStringLiteral("y")}});
        // For the value say "hi" the whole line is x, tab, "say ""hi""", tab, y and a line feed:
        // inner quotes are doubled and the field is wrapped in quotes. A comma or a non-ASCII
        // letter needs no quotes, since only tabs, line ends and quotes have a meaning in this
        // format.
        EXPECT_EQ(text, QStringLiteral("x\t") + c.field + QStringLiteral("\ty\n"));
        const std::vector<QStringList> read = read_tab_separated(text);
        // Fatal, because the next line indexes read[0]. More than one row here would mean that a
        // line break inside quotes was taken for the end of the line.
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0], (QStringList{QStringLiteral("x"), c.value.value_or(QString()), QStringLiteral("y")}));
    }
    // As spreadsheets copy: CRLF line ends, no line end after the last
    // line, an empty last field.
    const std::vector<QStringList> lines = read_tab_separated(QStringLiteral("a\tb\r\nc\t\r\nd"));
    // The carriage return belongs to the line end and must not stay in "b". The tab after "c"
    // opens a second, empty field, so that line has two fields, while the unterminated "d" still
    // counts as a line of one field.
    const std::vector<QStringList> expected = {{QStringLiteral("a"), QStringLiteral("b")},
                                               {QStringLiteral("c"), QString()},
                                               {QStringLiteral("d")}};
    EXPECT_EQ(lines, expected);
    // Empty text holds no line at all, but a lone line feed ends one line, which has a single
    // empty field. The paste code counts lines against selected rows, so the two must not be
    // confused.
    EXPECT_TRUE(read_tab_separated(QString()).empty());
    EXPECT_EQ(read_tab_separated(QStringLiteral("\n")), std::vector<QStringList>{QStringList{QString()}});
}

// A shown window with a scanned folder of three writable videos, in
// name order: no_tags.mov, no_tags.mp4 (neither with a title or a
// comment) and old_tags.mkv ("Old title", "Old comment").
class WindowActions : public ::testing::Test {
protected:
    // The table with the keyboard's focus in the active window, where a
    // shortcut reaches it.
    void focus_tree()
    {
        // Activation and focus arrive through the event loop, so both are requested first and then
        // waited for together. Google Test's fatal assertions need a function that returns void,
        // which is why this helper returns nothing; it can be called again at any time and leaves
        // the selection alone.
        root->activateWindow();
        tree->setFocus();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return QApplication::activeWindow() == root.data() && tree->hasFocus(); }, a_minute));
    }

    // Builds the state that the tests count on: the files are copied before the scan, the scan
    // fills the table and leaves one report in the folder, and the rows are then sorted. Row 0 is
    // no_tags.mov, row 1 no_tags.mp4 and row 2 old_tags.mkv, which the tests with bare row numbers
    // rely on.
    void SetUp() override
    {
        root = new main_window(desktop_.services, reader_settings(), CLIPVANE_WRITER_PROGRAM,
                               CLIPVANE_CHECK_PROGRAM);
        tree = root->findChild<QTreeView *>(QStringLiteral("tree"));
        ASSERT_TRUE(tree);
        folder = make_folder(work.path(), QStringLiteral("Edits"));
        for (const char *name : {"no_tags.mp4", "old_tags.mkv", "no_tags.mov"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(name),
                                    QDir(folder).filePath(QLatin1String(name))));
        root->show();
        ASSERT_TRUE(scan(folder));
        // Active, as a user's window is: its shortcuts work only then.
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.data()));
        // Whatever the start and the first scan recorded is dropped, so that a test can expect its
        // own first box at boxes[0].
        desktop_.boxes.clear();
        // Rows in name order, whatever the listing's.
        tree->sortByColumn(0, Qt::AscendingOrder);
        ASSERT_EQ(names(), (QStringList{mov, mp4, mkv}));
    }

    // A test that closes the window leaves the QPointer null once the window is deleted, and
    // deleting null does nothing, so this works for both kinds of test. The window goes here,
    // before the fixture's own members, such as the fake desktop and the temporary folder, are
    // destroyed.
    void TearDown() override { delete root.data(); }

    ::testing::AssertionResult scan(const QString &chosen)
    {
        // The answer has to be queued before the button is pressed, because the folder chooser is
        // asked while the press is handled. Returning an AssertionResult lets callers wrap this in
        // ASSERT_TRUE and stop their own test on failure.
        desktop_.chooser_answers.push_back(chosen);
        return press_and_wait(*root, "select_folder_button", 2 * a_minute);
    }

    // Reads the view's model, so the names come in the order shown, after sorting and filtering. A
    // row hidden by a filter is missing here, which the find test uses to see what is left.
    QStringList names() const
    {
        QStringList shown;
        for (int row = 0; row < tree->model()->rowCount(); ++row)
            shown << tree->model()->index(row, 0).data().toString();
        return shown;
    }

    // The row is looked up by name at every call, so the result is right after a sort, a filter or
    // a new scan; an index kept across one of those might not be. A name that is not shown gives
    // an invalid index.
    QModelIndex cell_of(const QString &name, int column) const
    {
        const qsizetype row = names().indexOf(name);
        return row < 0 ? QModelIndex() : tree->model()->index(int(row), column);
    }

    // Gives the displayed text, so a missing title or comment reads "None". For a name that is not
    // shown the invalid index has no data and the result is an empty string, which differs from
    // "None".
    QString cell(const QString &name, int column) const { return cell_of(name, column).data().toString(); }

    // Looks the action up by its object name and gives null when there is none, so the names used
    // in the tests must match those set in the window.
    QAction *action(const char *name) const { return root->findChild<QAction *>(QLatin1String(name)); }

    // The editor open in the table; one just closed may linger hidden.
    QLineEdit *editor() const
    {
        // Item views create their editors as children of the viewport, which is why the search
        // starts there. Null means that no cell is being edited, and the callers use it as exactly
        // that test.
        for (QLineEdit *open : tree->viewport()->findChildren<QLineEdit *>())
            if (open->isVisible())
                return open;
        return nullptr;
    }

    // The selection is built first and the current cell is set afterwards with NoUpdate; setting
    // it with a selecting flag could change the rows just selected. The first name in `rows` gets
    // the current cell, and its column decides which field commands such as paste and Clear Edits
    // work on. The order of the other names has no effect.
    void select_rows(const QStringList &rows, int current_column)
    {
        tree->clearSelection();
        for (const QString &name : rows)
            tree->selectionModel()->select(cell_of(name, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        tree->selectionModel()->setCurrentIndex(cell_of(rows.front(), current_column), QItemSelectionModel::NoUpdate);
    }

    // Types `text` into the open editor in place of its text and commits
    // it with Return.
    void type_and_commit(const QString &text)
    {
        QLineEdit *open = editor();
        ASSERT_TRUE(open);
        open->selectAll();
        open->insert(text);
        QTest::keyClick(open, Qt::Key_Return);
        // The commit may be finished from the event loop after the key press has returned, so the
        // cell's new text can be relied on only once the editor has gone from view.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !editor(); }, a_minute));
    }

    QString status_message() const { return root->statusBar()->currentMessage(); }

    // Stands in for the user and the desktop: tests queue the answers to choosers, questions and
    // text prompts beforehand, and read afterwards which boxes were shown. It is declared before
    // `root` and outlives the window, so its record can still be read after a test has closed the
    // window.
    fake_desktop desktop_;
    QTemporaryDir work;
    QString folder;
    // Becomes null by itself when the window is deleted. The closing tests wait for that, and a
    // plain pointer would be left dangling.
    QPointer<main_window> root;
    QTreeView *tree = nullptr;
    const QString mp4 = QStringLiteral("no_tags.mp4"), mkv = QStringLiteral("old_tags.mkv"),
                  mov = QStringLiteral("no_tags.mov");
};

// Every case sets its own starting cell, presses its keys and compares the cell reached. Columns
// run from 0 (Filename) through 1 (Title), 2 (Comment) and 3 (Duration) to 8 (Notes); only Title
// and Comment can be edited, so Tab walks between those two: from row 0, column 2 it goes to row
// 1, column 1.
TEST_F(WindowActions, TheKeyboardMovesAndEditsCellsLikeASpreadsheet)
{
    const struct {
        const char *what;
        int row, column; // the current cell first
        std::vector<QKeyCombination> keys;
        int to_row, to_column; // the current cell after
        bool editing;
        // Compared only where `editing` is true; the cases that end without an editor leave it
        // out.
        QString editor_text = {};
    } cases[] = {
        {"Right goes to the next cell", 0, 0, {Qt::Key_Right}, 0, 1, false},
        {"Left stops at the first", 0, 0, {Qt::Key_Left}, 0, 0, false},
        {"Right to Notes scrolls it into view", 0, 1, {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right,
                                                      Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right},
         0, 8, false},
        {"Right stops at the last", 0, 8, {Qt::Key_Right}, 0, 8, false},
        {"Left from Notes", 1, 8, {Qt::Key_Left}, 1, 7, false},
        {"Down keeps the column", 0, 2, {Qt::Key_Down}, 1, 2, false},
        {"Tab goes from Title to Comment", 0, 1, {Qt::Key_Tab}, 0, 2, false},
        {"Tab goes on to the next row's Title", 0, 2, {Qt::Key_Tab}, 1, 1, false},
        {"Tab from a cell before Title", 1, 0, {Qt::Key_Tab}, 1, 1, false},
        {"Tab from Notes", 0, 8, {Qt::Key_Tab}, 1, 1, false},
        {"Tab stops at the last Comment", 2, 2, {Qt::Key_Tab}, 2, 2, false},
        {"Shift+Tab goes back a row", 1, 1, {Qt::SHIFT | Qt::Key_Backtab}, 0, 2, false},
        {"F2 edits the current cell", 2, 2, {Qt::Key_F2}, 2, 2, true, QStringLiteral("Old comment")},
        {"Return edits the current cell", 2, 1, {Qt::Key_Return}, 2, 1, true, QStringLiteral("Old title")},
        {"Enter too", 0, 1, {Qt::Key_Enter}, 0, 1, true, QString()},
        {"F2 on Notes edits the row's Title, in view", 1, 8, {Qt::Key_F2}, 1, 1, true, QString()},
        {"typing on a Comment starts an edit with it", 1, 2, {Qt::Key_X}, 1, 2, true, QStringLiteral("x")},
        {"typing on Duration edits nothing", 1, 3, {Qt::Key_X}, 1, 3, false},
        {"Escape cancels the edit", 0, 1, {Qt::Key_F2, Qt::Key_Escape}, 0, 1, false},
        {"Tab in an editor goes on to the next editor", 2, 1, {Qt::Key_F2, Qt::Key_Tab}, 2, 2, true,
         QStringLiteral("Old comment")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        focus_tree();
        // Scrolls to the far side of the starting column first: columns above 3 begin with the
        // table at its left end, the others at its right end. Otherwise a cell could be in view at
        // the end merely because nothing had moved, and the check below would prove little.
        tree->horizontalScrollBar()->setValue(c.column > 3 ? 0 : tree->horizontalScrollBar()->maximum());
        tree->setCurrentIndex(tree->model()->index(c.row, c.column));
        for (const QKeyCombination key : c.keys) {
            // Chosen anew for each key, since a key may open or close an editor. In the case F2
            // then Tab, F2 goes to the table and Tab has to go to the editor that F2 opened.
            QWidget *target = editor() ? static_cast<QWidget *>(editor()) : tree;
            QTest::keyClick(target, key.key(), key.keyboardModifiers());
        }
        if (c.editing)
            ASSERT_TRUE(QTest::qWaitFor([this] { return editor() != nullptr; }, a_minute));
        else
            ASSERT_TRUE(QTest::qWaitFor([this] { return editor() == nullptr; }, a_minute));
        const QModelIndex current = tree->currentIndex();
        EXPECT_EQ(current.row(), c.to_row);
        EXPECT_EQ(current.column(), c.to_column);
        // The current cell is in view, whole where it fits.
        const QRect shown = tree->visualRect(current);
        EXPECT_TRUE(tree->viewport()->rect().contains(shown)) << shown.x() << " " << shown.width();
        // And its row's Filename beside it, where both fit.
        const QRect name = tree->visualRect(current.siblingAtColumn(0));
        // Both rectangles are in viewport coordinates, so the distance from the name's left edge
        // to the cell's right edge is the same at any scroll position. Where it is not less than
        // the viewport's width, the two cannot be shown together and only the current cell is
        // required to be in view.
        if (shown.right() - name.left() < tree->viewport()->width()) {
            EXPECT_TRUE(tree->viewport()->rect().contains(name)) << name.x();
        }
        if (c.editing) {
            EXPECT_EQ(editor()->text(), c.editor_text);
            EXPECT_TRUE(tree->viewport()->rect().contains(editor()->geometry()));
            // Escape drops the edit, so the next case starts without an open editor and the count
            // of unwritten changes stays at zero.
            QTest::keyClick(editor(), Qt::Key_Escape);
            ASSERT_TRUE(QTest::qWaitFor([this] { return editor() == nullptr; }, a_minute));
        }
        EXPECT_EQ(root->unwritten_changes(), 0) << "no key above changes a cell";
    }
}

TEST_F(WindowActions, TheCurrentCellIsFramedWhileTheTableHasTheFocus)
{
    // The palette belongs to the whole application, so it is put back at the end for the tests
    // that run after this one in the same process.
    const QPalette saved = QApplication::palette();
    const struct {
        const char *name;
        QPalette palette;
    } palettes[] = {{"light", light_palette()}, {"dark", dark_palette()}};
    for (const auto &p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        // A whole row selected, as arrows and clicks leave it.
        select_rows({mp4}, 2);
        focus_tree();
        const QColor frame = tree->palette().color(QPalette::Active, QPalette::Highlight);
        const QColor base = tree->palette().color(QPalette::Active, QPalette::Base);
        // A pixel inside a cell, clear of its text; and the frame's.
        const auto inside = [](const QRect &cell) { return QPoint(cell.right() - 5, cell.center().y()); };
        // The middle of each of the four sides. QRect's right() and bottom() are the last pixels
        // inside the rectangle (left + width - 1, top + height - 1), so all four points lie within
        // the cell and not on its neighbour.
        const auto edges = [](const QRect &cell) {
            return std::vector<QPoint>{{cell.left(), cell.center().y()}, {cell.right(), cell.center().y()},
                                       {cell.center().x(), cell.top()}, {cell.center().x(), cell.bottom()}};
        };
        const QRect comment = tree->visualRect(cell_of(mp4, 2));
        const QRect name = tree->visualRect(cell_of(mp4, 0));
        // The picture is taken from the viewport, whose coordinates visualRect uses too, so cell
        // positions serve as pixel positions directly, as long as one logical pixel is one image
        // pixel.
        QImage shown = tree->viewport()->grab().toImage();
        for (const QPoint &edge : edges(comment))
            EXPECT_EQ(shown.pixelColor(edge), frame) << edge.x() << "," << edge.y();
        // Inside, the table's own background, against which the frame
        // stands out; the rest of the row shows the selection.
        EXPECT_EQ(shown.pixelColor(inside(comment)), base);
        EXPECT_GE(contrast_ratio(frame, base), 3.0);
        // Taken from the Filename cell, which is selected but not current. It serves below as the
        // sample of how the Comment cell must look once it is no longer the current one, and the
        // next check makes sure that this differs from the plain background.
        const QColor selected = shown.pixelColor(inside(name));
        EXPECT_NE(selected, base);

        // The mark follows the current cell.
        QTest::keyClick(tree, Qt::Key_Left);
        // Repainting after the key press may come later, so a new picture is taken at each try
        // until the Comment cell has the row's selection colour.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tree->viewport()->grab().toImage().pixelColor(inside(comment)) == selected; },
                                    a_minute));
        shown = tree->viewport()->grab().toImage();
        const QRect title = tree->visualRect(cell_of(mp4, 1));
        for (const QPoint &edge : edges(title))
            EXPECT_EQ(shown.pixelColor(edge), frame) << edge.x() << "," << edge.y();

        // Gone with the focus: the cell looks as the rest of its row.
        auto *field = root->findChild<QPushButton *>(QStringLiteral("select_folder_button"));
        // The focus moves to a button of the same window, so the window stays active and only the
        // table's loss of focus is tested.
        field->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tree->hasFocus(); }, a_minute));
        shown = tree->viewport()->grab().toImage();
        // The two cells are compared with each other and not with `selected`, because a style may
        // paint the selection of an unfocused table in another colour.
        EXPECT_EQ(shown.pixelColor(inside(title)), shown.pixelColor(inside(name)));
    }
    QApplication::setPalette(saved);
}

// Makes five edits by five different commands, then walks the undo stack back and forth. After i
// steps the table must match states[i] and the number of unwritten changes counts[i]; each state
// lists Title and Comment of old_tags.mkv, no_tags.mov and no_tags.mp4, in that order.
TEST_F(WindowActions, EveryKindOfEditIsUndoneAndRedoneAsOneStep)
{
    QAction *undo = action("undo"), *redo = action("redo");
    ASSERT_TRUE(undo && redo);
    EXPECT_FALSE(undo->isEnabled());

    // Typed into the editor.
    focus_tree();
    tree->setCurrentIndex(cell_of(mp4, 1));
    QTest::keyClick(tree, Qt::Key_F2);
    type_and_commit(QStringLiteral("Typed"));
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Title of no_tags.mp4"));

    // Title from File Name over three rows, one of them with a title:
    // asked first.
    select_rows({mkv, mov, mp4}, 0);
    desktop_.question_answers.push_back(true);
    action("title_from_file_name")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    // Two of the three rows have a title to lose: old_tags.mkv has the one in its file,
    // no_tags.mp4 the "Typed" from the step before, which is not written yet. An unwritten edit
    // therefore counts as an existing title.
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Replace 2 existing titles?"));
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Title from File Name of 3 files"));
    EXPECT_EQ(cell(mkv, 1), QStringLiteral("old_tags"));

    // Pasted: one line into two rows' Comment.
    QGuiApplication::clipboard()->setText(QStringLiteral("Pasted\n"));
    // The current cell's column, 2, makes Comment the target. A single copied line is repeated for
    // each selected row, so both files get "Pasted".
    select_rows({mov, mp4}, 2);
    action("paste_rows")->trigger();
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Paste of 2 files"));

    // Set for every selected row.
    select_rows({mkv, mov}, 0);
    desktop_.text_answers.push_back(QStringLiteral("Batch"));
    action("set_comment")->trigger();
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Set Comment of 2 files"));

    // Cleared.
    select_rows({mp4}, 1);
    action("clear_edits")->trigger();
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Clear Edits of no_tags.mp4"));

    // Looks the rows up by name, so the comparison holds however the table is sorted at the
    // moment.
    const auto state = [this] {
        QStringList cells;
        for (const QString &name : {mkv, mov, mp4})
            cells << cell(name, 1) << cell(name, 2);
        return cells;
    };
    const std::vector<QStringList> states = {
        {QStringLiteral("Old title"), QStringLiteral("Old comment"), QStringLiteral("None"), QStringLiteral("None"),
         QStringLiteral("None"), QStringLiteral("None")},
        {QStringLiteral("Old title"), QStringLiteral("Old comment"), QStringLiteral("None"), QStringLiteral("None"),
         QStringLiteral("Typed"), QStringLiteral("None")},
        {QStringLiteral("old_tags"), QStringLiteral("Old comment"), QStringLiteral("no_tags"), QStringLiteral("None"),
         QStringLiteral("no_tags"), QStringLiteral("None")},
        {QStringLiteral("old_tags"), QStringLiteral("Old comment"), QStringLiteral("no_tags"), QStringLiteral("Pasted"),
         QStringLiteral("no_tags"), QStringLiteral("Pasted")},
        {QStringLiteral("old_tags"), QStringLiteral("Batch"), QStringLiteral("no_tags"), QStringLiteral("Batch"),
         QStringLiteral("no_tags"), QStringLiteral("Pasted")},
        {QStringLiteral("old_tags"), QStringLiteral("Batch"), QStringLiteral("no_tags"), QStringLiteral("Batch"),
         QStringLiteral("None"), QStringLiteral("Pasted")},
    };
    // Cells that differ from their files, not steps or files. One typed title gives 1; three
    // titles give 3, as the typed one is replaced; two pasted comments make 5; setting two
    // comments makes 6, since that of no_tags.mov was counted already; clearing one title leaves
    // 5.
    const int counts[] = {0, 1, 3, 5, 6, 5};
    EXPECT_EQ(state(), states[5]);
    EXPECT_EQ(root->unwritten_changes(), counts[5]);
    // Ctrl+Z back to the start, Ctrl+Shift+Z forward to the end.
    for (int i = 4; i >= 0; --i) {
        // Shortcuts reach the table only while it has the focus in the active window, so this is
        // made sure of before each key.
        focus_tree();
        QTest::keyClick(tree, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(state(), states[std::size_t(i)]) << i;
        EXPECT_EQ(root->unwritten_changes(), counts[i]);
    }
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(root->findChild<QPushButton *>(QStringLiteral("write_changes_button"))->isEnabled());
    for (int i = 1; i <= 5; ++i) {
        QTest::keyClick(tree, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(state(), states[std::size_t(i)]) << i;
        EXPECT_EQ(root->unwritten_changes(), counts[i]);
    }

    // Sorted otherwise, the steps still find their rows by name.
    tree->sortByColumn(0, Qt::DescendingOrder);
    // With the rows in reverse order, Clear Edits and Set Comment are undone, which leads from
    // states[5] to states[3]. Steps that remembered row numbers would change the wrong files here.
    undo->trigger();
    undo->trigger();
    EXPECT_EQ(state(), states[3]);

    // A scan that replaces the rows ends the history.
    desktop_.question_answers.push_back(true); // discard the edits
    ASSERT_TRUE(scan(folder));
    // The steps belong to the rows of the scan before. Both directions have to be emptied, since
    // redo would also bring back edits that the user has just agreed to discard.
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    EXPECT_EQ(root->unwritten_changes(), 0);
}

// The answer No spares the titles that exist but does not cancel the command: no_tags.mp4 has no
// title and gets one all the same. Only one of the two rows has a title, so the question speaks of
// 1, in the singular.
TEST_F(WindowActions, TitleFromFileNameKeepsTitlesWhenToldNo)
{
    select_rows({mkv, mp4}, 0);
    desktop_.question_answers.push_back(false);
    action("title_from_file_name")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Replace 1 existing title?"));
    EXPECT_EQ(cell(mkv, 1), QStringLiteral("Old title"));
    EXPECT_EQ(cell(mp4, 1), QStringLiteral("no_tags"));
    EXPECT_EQ(root->unwritten_changes(), 1);
    // Nothing to replace: nothing asked.
    select_rows({mov}, 0);
    action("title_from_file_name")->trigger();
    EXPECT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(root->unwritten_changes(), 2);
}

// The clean state follows what is left to write, not the position in the stack. A position fixed
// as clean would be wrong here, because typing a value back adds a step and yet leaves nothing to
// write.
TEST_F(WindowActions, TheUndoStackIsCleanExactlyWhenNothingIsLeftToWrite)
{
    auto *stack = root->findChild<QUndoStack *>();
    ASSERT_TRUE(stack);
    EXPECT_TRUE(stack->isClean());
    select_rows({mp4}, 1);
    desktop_.text_answers.push_back(QStringLiteral("One"));
    action("set_title")->trigger();
    EXPECT_FALSE(stack->isClean());
    // Typed back to nothing: clean again, though a step is there to undo.
    desktop_.text_answers.push_back(QString());
    // no_tags.mp4 has no title in its file, so an empty text equals what is there and the row no
    // longer counts as changed.
    action("set_title")->trigger();
    EXPECT_EQ(root->unwritten_changes(), 0);
    EXPECT_TRUE(stack->isClean());
    EXPECT_TRUE(stack->canUndo());
    // Undoing the step that emptied the title brings "One" back, so a step backwards can turn a
    // clean stack into one with a change to write.
    stack->undo();
    EXPECT_FALSE(stack->isClean());
    EXPECT_EQ(root->unwritten_changes(), 1);
}

TEST_F(WindowActions, CopyGivesTheSelectedRowsAsASpreadsheetPastesThem)
{
    // The title holds a tab, quotes and a line break together, so the copied field needs both the
    // enclosing quotes and the doubled ones.
    select_rows({mkv}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Tab\there, \"quoted\"\nand a second line"));
    action("set_title")->trigger();
    select_rows({mkv, mp4}, 0);
    focus_tree();
    QTest::keyClick(tree, Qt::Key_C, Qt::ControlModifier);
    // In the order shown: no_tags.mp4, then old_tags.mkv, whose title
    // takes two lines.
    const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringList(columns.cbegin(), columns.cend()).join(QLatin1Char('\t')));
    // An absent title and comment are empty fields, not "None".
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("no_tags.mp4\t\t\t"))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("old_tags.mkv\t\"Tab\there, \"\"quoted\"\""));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("and a second line\"\tOld comment\t"))) << lines[3].toStdString();
    EXPECT_EQ(lines[4], QString());
    // What was copied reads back as the rows' cells.
    const std::vector<QStringList> read = read_tab_separated(QGuiApplication::clipboard()->text());
    // Read with quotes understood, the same text is three rows: the header, then no_tags.mp4 at
    // index 1 and old_tags.mkv at index 2.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2][1], QStringLiteral("Tab\there, \"quoted\"\nand a second line"));
    for (int column = 0; column < int(column_count); ++column) {
        // The table shows "None" for an absent value while the copy leaves the field empty, so the
        // expected text is translated before it is compared.
        EXPECT_EQ(read[1][column], cell(mp4, column) == QLatin1String("None") ? QString() : cell(mp4, column));
        if (column != 1) {
            EXPECT_EQ(read[2][column], cell(mkv, column));
        }
    }
    EXPECT_EQ(status_message(), QStringLiteral("Copied 2 rows."));
}

// Starts with pastes that fit and goes on to ones that do not. The lines are matched to the
// selected rows from top to bottom, and the current cell's column is where the first field goes.
TEST_F(WindowActions, PasteFillsTheSelectedCellsOrSaysWhyNot)
{
    const auto paste = [this](const QString &text) {
        QGuiApplication::clipboard()->setText(text);
        focus_tree();
        QTest::keyClick(tree, Qt::Key_V, Qt::ControlModifier);
    };
    // N lines into N rows, in the order shown.
    select_rows({mkv, mov, mp4}, 2);
    // Three lines for three rows, as the line break inside the quotes does not end the third. The
    // names were selected in another order, but the rows are filled as shown: mov, mp4, mkv.
    paste(QStringLiteral("first\nsecond\n\"third\nline\"\n"));
    EXPECT_EQ(cell(mov, 2), QStringLiteral("first"));
    EXPECT_EQ(cell(mp4, 2), QStringLiteral("second"));
    EXPECT_EQ(cell(mkv, 2), QStringLiteral("third\nline"));
    // Title and Comment from a line of two fields.
    select_rows({mov}, 1);
    // Two fields starting at Title fill Title and Comment, and the missing line end at the end
    // makes no difference. The comment "first" from the paste before is replaced.
    paste(QStringLiteral("A title\tA comment"));
    EXPECT_EQ(cell(mov, 1), QStringLiteral("A title"));
    EXPECT_EQ(cell(mov, 2), QStringLiteral("A comment"));
    EXPECT_TRUE(desktop_.boxes.empty());

    // Four changes stand at this point: title and comment of no_tags.mov and the comments of the
    // two others. A refused paste must leave that number as it is, so no part of it may be applied
    // before the whole has been checked.
    const int before = root->unwritten_changes();
    // The three refusals are a line count that is neither one nor the number of rows, a start in
    // Duration, which cannot be edited, and two fields starting at Comment, where the second would
    // fall into Duration.
    const struct {
        QStringList rows;
        int column;
        QString text;
        QString why;
    } refused[] = {
        {{mkv, mov, mp4}, 1, QStringLiteral("one\ntwo\n"),
         QStringLiteral("2 lines cannot fill 3 selected rows: paste one line, or one line per selected row.")},
        {{mkv}, 3, QStringLiteral("x"), QStringLiteral("Select the Title or Comment cells to paste into.")},
        {{mkv}, 2, QStringLiteral("a\tb"),
         QStringLiteral("A line of 2 fields cannot be pasted here: only the Title and Comment cells can be edited.")},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why.toStdString());
        desktop_.boxes.clear();
        select_rows(r.rows, r.column);
        paste(r.text);
        ASSERT_EQ(desktop_.boxes.size(), 1u);
        EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Cannot Paste"));
        EXPECT_EQ(desktop_.boxes[0].text, r.why);
        EXPECT_EQ(root->unwritten_changes(), before);
    }
}

// The desktop's opener, checked before it is started.

TEST_F(WindowActions, ViewCsvSaysWhenNoApplicationCanOpenTheReport)
{
    fake_opener_on_path opener;
    // The path is optional and is there because the fixture's scan has written a report; without a
    // finished scan there would be nothing to dereference.
    const QString report = *root->last_csv_path();
    const QString expected = QStringLiteral("No application is set up to open CSV files.\n\n") + report;

    opener.no_application_for(QStringLiteral("text/csv"));
    // Copy Path.
    desktop_.choice_answers.push_back(1);
    root->view_csv();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("choice"));
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Cannot Open CSV"));
    EXPECT_EQ(desktop_.boxes[0].text, expected);
    EXPECT_EQ(desktop_.choices[0],
              (QStringList{QStringLiteral("Open Containing Folder"), QStringLiteral("Copy Path"), QStringLiteral("Close")}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), report);
    // Open Containing Folder: the folder goes to the opener.
    desktop_.choice_answers.push_back(0);
    root->view_csv();
    // The opener is a program of its own, so its run may be recorded only after view_csv has
    // returned. It has to be waited for.
    EXPECT_EQ(opener.wait_for_runs(1), std::vector<QStringList>{{QFileInfo(report).absolutePath()}});
    // Two tries with the report asked about CSV, and opening its folder asked about folders: the
    // folder passes through the same check before the opener is started.
    EXPECT_EQ(opener.types_asked(),
              (QStringList{QStringLiteral("text/csv"), QStringLiteral("text/csv"), QStringLiteral("inode/directory")}));

    // xdg-mime failing is no answer either.
    opener.no_application_for(QStringLiteral("text/csv"), 3);
    desktop_.boxes.clear();
    root->view_csv();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, expected);

    // Every application there: the opener is started, no box.
    opener.no_application_for(QStringLiteral("none/none"));
    desktop_.boxes.clear();
    root->view_csv();
    // The record of runs keeps growing: the first was the folder above, so the report is the last
    // of two.
    EXPECT_EQ(opener.wait_for_runs(2).back(), QStringList{report});
    EXPECT_TRUE(desktop_.boxes.empty());
}

TEST_F(WindowActions, ViewCsvSaysWhenThereIsNoOpenerAtAll)
{
    const QByteArray saved = qgetenv("PATH");
    QTemporaryDir nothing_here;
    // An empty folder as the whole search path makes every program impossible to find, xdg-open
    // among them, whatever is installed on the machine.
    qputenv("PATH", QFile::encodeName(nothing_here.path()));
    root->view_csv();
    // Put back before the first assertion: a fatal one leaves the function at once, and the
    // environment is shared by all later tests in this process.
    qputenv("PATH", saved);
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("choice"));
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("No application can be started to open CSV files: xdg-open is not installed "
                             "(Debian package xdg-utils).\n\n")
                  + *root->last_csv_path());
}

// The export folder.

TEST_F(WindowActions, AnExportFolderThatCannotTakeAReportIsRefusedWithItsReason)
{
    // A good folder is set first, so that each refusal can be seen to keep the earlier choice and
    // not to fall back to the scanned folder.
    const QString good = make_folder(work.path(), QStringLiteral("reports"));
    desktop_.chooser_answers.push_back(good);
    root->choose_export_folder();
    ASSERT_EQ(root->custom_export_folder(), good);

    const QString gone = make_folder(work.path(), QStringLiteral("gone"));
    QDir(gone).removeRecursively();
    const QString file = work.filePath(QStringLiteral("a-file"));
    write_file(file, "not a folder");
    // Mounting may not be permitted where the tests run. That case is then left out with a note on
    // standard error, and the others are still checked.
    tiny_file_system read_only(64, true);
    struct refusal {
        QString folder;
        QString reason;
    };
    std::vector<refusal> cases = {
        {gone, QStringLiteral("No such file or directory")},
        {file, QStringLiteral("Not a directory")},
    };
    if (read_only.mounted())
        cases.push_back({read_only.path(), QStringLiteral("Read-only file system")});
    else
        std::cerr << "not tried on a read-only disk: " << read_only.why_not().toStdString() << '\n';
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        desktop_.boxes.clear();
        desktop_.chooser_answers.push_back(c.folder);
        root->choose_export_folder();
        ASSERT_EQ(desktop_.boxes.size(), 1u);
        EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Export Location Not Set"));
        // The three-argument form of arg() fills all places in one pass, so a percent sign in a
        // temporary path is not taken for another place to fill.
        EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Cannot write report into %1: %2\n\nReports still go to:\n%3")
                                              .arg(c.folder, c.reason, good));
        EXPECT_EQ(root->custom_export_folder(), good);
    }
    // Nothing was made in the folder that was tried.
    if (read_only.mounted()) {
        // Finding out whether a folder can take a report must leave nothing behind in it.
        EXPECT_TRUE(all_entries(read_only.path()).isEmpty());
    }

    // With the chosen folder dropped, reports go beside the scanned files again. The action turns
    // itself off, as there is no choice left to undo.
    action("use_scanned_folder")->trigger();
    EXPECT_FALSE(root->custom_export_folder());
    EXPECT_FALSE(action("use_scanned_folder")->isEnabled());
    EXPECT_EQ(status_message(), QStringLiteral("Reports will be saved into each scanned folder."));
}

TEST_F(WindowActions, AnExportFolderLostLaterIsNamedAndCanBeLeft)
{
    const QString exports = make_folder(work.path(), QStringLiteral("reports"));
    desktop_.chooser_answers.push_back(exports);
    root->choose_export_folder();
    ASSERT_TRUE(root->custom_export_folder());
    // Removed after it was accepted, so the check made when a folder is chosen cannot help; the
    // loss shows only when the next scan wants to write its report.
    QDir(exports).removeRecursively();
    const QStringList before = reports_in(folder);

    // Yes: the folder is scanned again, its report beside its files.
    desktop_.question_answers.push_back(true);
    desktop_.boxes.clear();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(scan(folder));
    // The first scan ends in failure and the answer Yes starts a second one, so waiting for one
    // scan is not enough. The folder held one report from the fixture's scan, and the second
    // report marks the success of the repeated one.
    ASSERT_TRUE(QTest::qWaitFor([this] { return reports_in(folder).size() == 2 && !root->scanning(); }, 2 * a_minute));
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(desktop_.boxes.size(), 2u);
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Scan Failed"));
    EXPECT_EQ(desktop_.boxes[1].kind, QStringLiteral("question"));
    EXPECT_EQ(desktop_.boxes[1].title, QStringLiteral("Export Folder Unavailable"));
    EXPECT_EQ(desktop_.boxes[1].text,
              QStringLiteral("Reports cannot be written to the export folder:\n%1\n\nWrite reports into the scanned "
                             "folder again?")
                  .arg(exports));
    // Answering Yes also gives up the lost folder, so later scans do not fail in the same way.
    EXPECT_FALSE(root->custom_export_folder());
    EXPECT_EQ(before.size(), 1);
    EXPECT_TRUE(root->last_csv_path()->startsWith(folder + QLatin1Char('/')));
}

} // namespace

namespace {

// Backups of written files.

TEST_F(WindowActions, RemoveBackupsRemovesOnlyTheSelectedFilesBackupsAfterOneQuestion)
{
    // Two writes of no_tags.mp4 and one of old_tags.mkv leave three backups.
    const auto write = [this](const QString &name, const QString &title) {
        // The whole way of a write: edit the title, queue Yes for the question, press the button
        // and wait. The answers are queued before the step that asks for them, and each call uses
        // up one text and one question answer.
        select_rows({name}, 1);
        desktop_.text_answers.push_back(title);
        action("set_title")->trigger();
        desktop_.question_answers.push_back(true);
        return press_and_wait(*root, "write_changes_button", 2 * a_minute);
    };
    ASSERT_TRUE(write(mp4, QStringLiteral("First")));
    ASSERT_TRUE(write(mp4, QStringLiteral("Second")));
    ASSERT_TRUE(write(mkv, QStringLiteral("Third")));
    const QString mp4_backup = QDir(folder).filePath(mp4 + QStringLiteral(".clipvane-orig"));
    // A second write does not overwrite the first backup but gets a numbered name beside it, so
    // the oldest original is kept.
    const QString mp4_backup_2 = mp4_backup + QStringLiteral("-2");
    const QString mkv_backup = QDir(folder).filePath(mkv + QStringLiteral(".clipvane-orig"));
    for (const QString &backup : {mp4_backup, mp4_backup_2, mkv_backup})
        ASSERT_TRUE(QFileInfo::exists(backup)) << backup.toStdString();
    // Only the backups of no_tags.mp4 are added up. That of old_tags.mkv exists as well, but its
    // row is not selected below and must not count.
    const qint64 bytes = QFileInfo(mp4_backup).size() + QFileInfo(mp4_backup_2).size();
    const QStringList before = all_entries(folder);

    // Answered No: nothing goes.
    select_rows({mp4, mov}, 0);
    // no_tags.mov is selected too but has no backup, which is why the question says 2 backups of 1
    // file. No answer is queued, and the unchanged folder shows that this counts as No.
    desktop_.boxes.clear();
    action("remove_backups")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("question"));
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Remove 2 backups of 1 file, freeing %1? The files themselves "
                                                     "stay as they are.")
                                          .arg(size_text(bytes)));
    EXPECT_EQ(desktop_.boxes[0].details, mp4_backup + QLatin1Char('\n') + mp4_backup_2);
    EXPECT_EQ(all_entries(folder), before);

    desktop_.question_answers.push_back(true);
    action("remove_backups")->trigger();
    QStringList after = before;
    after.removeAll(QFileInfo(mp4_backup).fileName());
    after.removeAll(QFileInfo(mp4_backup_2).fileName());
    // The full listing is compared, so this also proves that the backup of old_tags.mkv and the
    // videos themselves are still there.
    EXPECT_EQ(all_entries(folder), after);
    EXPECT_EQ(status_message(), QStringLiteral("Removed 2 backups."));

    // None left: said so, nothing asked.
    desktop_.boxes.clear();
    action("remove_backups")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("The selected files have no backups."));
}

TEST(SizeText, ReadsAsPeopleReadSizes)
{
    // 64 bits wide, since the last size, 3000000000, does not fit into a signed 32-bit integer.
    const std::pair<std::int64_t, QString> cases[] = {
        {0, QStringLiteral("0 bytes")},           {1, QStringLiteral("1 byte")},
        {999, QStringLiteral("999 bytes")},       {1000, QStringLiteral("1.0 kB")},
        {1500, QStringLiteral("1.5 kB")},         {999949, QStringLiteral("999.9 kB")},
        {999950, QStringLiteral("1.0 MB")},       {12400000, QStringLiteral("12.4 MB")},
        {3000000000, QStringLiteral("3.0 GB")},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

} // namespace

namespace {

// Folders: recent ones, scanning again, dropping.

TEST_F(WindowActions, RecentFoldersAndScanAgainGoBackToAFolder)
{
    const QString other = make_folder(work.path(), QStringLiteral("Other"), {QStringLiteral("A.MKV")});
    ASSERT_TRUE(scan(other));
    // Newest first, and only the front two are compared.
    EXPECT_EQ(root->recent_folders().mid(0, 2), (QStringList{other, folder}));

    // F5: the folder shown, read again with what changed since.
    ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/no_tags.mkv"),
                            QDir(other).filePath(QStringLiteral("new.mkv"))));
    // Set up before the key is pressed, so that a scan which ends quickly is not missed.
    QSignalSpy finished(root.data(), &main_window::scan_finished);
    // A shortcut reaches only the focus of the active window, which the
    // window becomes from the event loop (later on a busy machine).
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.data()));
    tree->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return tree->hasFocus(); }, a_minute));
    QTest::keyClick(tree, Qt::Key_F5);
    // QSignalSpy::wait waits for a further signal, so a scan that has already finished must be
    // recognised by the spy not being empty. Without that test the wait would run to its end and
    // fail.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(2 * a_minute));
    EXPECT_EQ(names().size(), 2);

    // The earlier folder from the menu.
    auto *recent = root->findChild<QMenu *>(QStringLiteral("recent_folders"));
    ASSERT_TRUE(recent);
    ASSERT_GE(recent->actions().size(), 2);
    EXPECT_EQ(recent->actions()[0]->text(), other);
    EXPECT_EQ(recent->actions()[1]->text(), folder);
    // The spy still holds the signal of the F5 scan, which would let the next wait pass before the
    // new scan is done.
    finished.clear();
    recent->actions()[1]->trigger();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(2 * a_minute));
    EXPECT_EQ(names().size(), 3);
    // Going back to a folder moves it to the front and does not list it twice.
    EXPECT_EQ(root->recent_folders().mid(0, 2), (QStringList{folder, other}));

    // Never more than eight.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(scan(make_folder(work.path(), QStringLiteral("many %1").arg(i), {QStringLiteral("A.MKV")})));
    // The fixture's folder, "Other" and nine more make eleven scanned folders. The oldest drop off
    // the end, and the menu has to follow the list.
    EXPECT_EQ(root->recent_folders().size(), 8);
    EXPECT_EQ(root->recent_folders().front(), work.filePath(QStringLiteral("many 8")));
    EXPECT_EQ(recent->actions().size(), 8);
}

TEST_F(WindowActions, AFolderOrAVideoDroppedOnTheWindowIsScanned)
{
    const QString other = make_folder(work.path(), QStringLiteral("Dropped"), {QStringLiteral("A.MKV")});
    const struct {
        QString dropped;
        bool taken;
    } cases[] = {
        {other, true},
        {QDir(folder).filePath(mkv), true}, // its folder
        {work.filePath(QStringLiteral("nothing here")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dropped.toStdString());
        // The events below keep only a pointer to this object, so it has to live until both have
        // been delivered.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(c.dropped)});
        const QPoint at = root->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once, so whether the window takes the drag can be read from the
        // event right after it. A path that does not exist is turned down here already, and no
        // drop is sent for it.
        QApplication::sendEvent(root.data(), &enter);
        EXPECT_EQ(enter.isAccepted(), c.taken);
        if (!c.taken)
            continue;
        QSignalSpy finished(root.data(), &main_window::scan_finished);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(root.data(), &drop);
        ASSERT_TRUE(finished.wait(2 * a_minute));
        // For a dropped video the folder scanned is the one it lies in, which here is the
        // fixture's folder.
        EXPECT_EQ(root->recent_folders().front(), QFileInfo(c.dropped).isDir() ? c.dropped : folder);
    }
}

TEST_F(WindowActions, ClosingWithEditsOffersToWriteThemDiscardThemOrStay)
{
    select_rows({mp4}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Closing title"));
    action("set_title")->trigger();

    // Cancel, or the box closed: the window stays.
    for (const int answer : {2, -1}) {
        desktop_.boxes.clear();
        desktop_.choice_answers.push_back(answer);
        EXPECT_FALSE(root->close());
        ASSERT_TRUE(root);
        ASSERT_EQ(desktop_.boxes.size(), 1u);
        EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Unwritten Changes"));
        EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Write 1 unwritten change before closing?"));
        EXPECT_EQ(desktop_.choices.back(),
                  (QStringList{QStringLiteral("Write Changes"), QStringLiteral("Discard"), QStringLiteral("Cancel")}));
    }
    // Write Changes: written without another question, then closed.
    desktop_.boxes.clear();
    desktop_.choice_answers.push_back(0);
    // The result is not looked at: writing takes time, so the window is still there when close()
    // returns and goes away once the write has ended. The wait below is for that moment.
    root->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !root; }, 2 * a_minute));
    EXPECT_EQ(desktop_.boxes.front().kind, QStringLiteral("choice"));
    for (const auto &box : desktop_.boxes)
        EXPECT_NE(box.kind, QStringLiteral("question"));
    // The title is read from the file by ffprobe, not from the program's own table, so it proves
    // that the write had reached the file before the window went.
    EXPECT_EQ(ffprobe_tags(QDir(folder).filePath(mp4)).value(QStringLiteral("title")).toString(),
              QStringLiteral("Closing title"));
}

TEST_F(WindowActions, ClosingAfterAFailedWriteKeepsTheWindowAndDiscardCloses)
{
    select_rows({mov}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Never written"));
    action("set_title")->trigger();
    // A second name: the file is refused, its edit kept.
    ASSERT_EQ(::link(QFile::encodeName(QDir(folder).filePath(mov)).constData(),
                     QFile::encodeName(work.filePath(QStringLiteral("second.mov"))).constData()),
              0);
    desktop_.choice_answers.push_back(0);
    root->close();
    // The condition looks at `root` before using it, since the window could be deleted during the
    // wait. Once the failed write is over the window has to be there still, with its one edit and
    // a box that tells of the failure.
    ASSERT_TRUE(QTest::qWaitFor([this] { return root && !root->scanning(); }, 2 * a_minute));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->unwritten_changes(), 1);
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Some Changes Not Written"));
    // Discard: closed, nothing written.
    desktop_.choice_answers.push_back(1);
    // The edit is still unwritten, so closing asks again; answer 1 is Discard, which needs no
    // write and lets the window go.
    root->close();
    EXPECT_TRUE(QTest::qWaitFor([this] { return !root; }, a_minute));
}

TEST_F(WindowActions, TheWriteQuestionListsEveryFileAndItsNewValues)
{
    select_rows({mp4, mov}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Shared title"));
    action("set_title")->trigger();
    select_rows({mov}, 2);
    desktop_.text_answers.push_back(QStringLiteral("Tab\there"));
    action("set_comment")->trigger();
    desktop_.question_answers.push_back(false);
    ASSERT_TRUE(press_and_wait(*root, "write_changes_button"));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    // Files are counted, not edits: three cells are changed in two files.
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Write titles and comments to 2 files? A backup of each is kept."));
    // Only changed values are listed, so no_tags.mp4 has no Comment line. The tab in the comment
    // is shown as a backslash and a t, which makes it visible to the reader.
    EXPECT_EQ(desktop_.boxes[0].details, QStringLiteral("no_tags.mov\n    Title: Shared title\n    Comment: Tab\\there\n"
                                                        "no_tags.mp4\n    Title: Shared title"));
}

} // namespace

namespace {

TEST_F(WindowActions, FindNarrowsTheRowsByNameTitleOrComment)
{
    auto *field = root->findChild<QLineEdit *>(QStringLiteral("find_field"));
    ASSERT_TRUE(field);
    EXPECT_FALSE(field->isVisible());
    focus_tree();
    QTest::keyClick(tree, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible() && field->hasFocus(); }, a_minute));

    select_rows({mov}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Sunset"));
    action("set_title")->trigger();
    // Upper and lower case are treated alike, and one text is looked for in name, title and
    // comment. "tags" is part of all three names, yet the attention filter leaves out
    // old_tags.mkv, which has both a title and a comment: a row must pass both filters.
    const struct {
        QString text;
        bool attention;
        QStringList shown;
    } cases[] = {
        {QStringLiteral("OLD"), false, {mkv}},                // its name and its title
        {QStringLiteral("old comment"), false, {mkv}},        // its comment
        {QStringLiteral("no_tags.m"), false, {mov, mp4}},
        {QStringLiteral("sunset"), false, {mov}},             // an edit is found too
        {QStringLiteral("tags"), true, {mov, mp4}},           // with the attention filter
        {QStringLiteral("nothing like it"), false, {}},
        {QString(), false, {mov, mp4, mkv}},
    };
    QAction *attention = root->findChild<QAction *>(QStringLiteral("attention_filter"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // trigger() flips the filter, so it is called only when the present state differs from the
        // one wanted.
        if (attention->isChecked() != c.attention)
            attention->trigger();
        field->setText(c.text);
        EXPECT_EQ(names(), c.shown);
        // The status bar counts the rows found; without a find, as ever.
        EXPECT_EQ(root->findChild<QLabel *>(QStringLiteral("scan_status"))->text(),
                  (c.text.isEmpty() ? QStringLiteral("3 files") : QStringLiteral("%1 of 3 files shown").arg(c.shown.size()))
                      + QStringLiteral(" \u00b7 2 need attention \u00b7 1 unwritten change"));
    }
    // A row found stays selected when the find is changed back.
    field->setText(QStringLiteral("mov"));
    // "mov" leaves a single row, so selecting all selects one. When the other two rows return they
    // must not be selected along with it, or the next command would change files the user had not
    // chosen.
    tree->selectAll();
    field->setText(QString());
    EXPECT_EQ(tree->selectionModel()->selectedRows().size(), 1);

    field->setText(QStringLiteral("mkv"));
    // Closing the field also empties it, so no rows stay hidden by a text that can no longer be
    // seen.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->isVisible());
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(names().size(), 3);
}

} // namespace

namespace {

TEST_F(WindowActions, RowsOpenWithTheirOwnTypesApplicationOrSaySo)
{
    fake_opener_on_path opener;
    const QString file = QDir(folder).filePath(mkv);
    select_rows({mkv}, 0);
    action("open_file")->trigger();
    EXPECT_EQ(opener.wait_for_runs(1), std::vector<QStringList>{{file}});
    // The check asks about the type of the very file to be opened, so a video can be refused while
    // other types still have an application.
    EXPECT_EQ(opener.types_asked(), QStringList{QStringLiteral("video/x-matroska")});
    action("open_folder")->trigger();
    EXPECT_EQ(opener.wait_for_runs(2).back(), QStringList{folder});
    EXPECT_TRUE(desktop_.boxes.empty());

    // No application for the type: said so, the path offered.
    opener.no_application_for(QStringLiteral("video/x-matroska"));
    desktop_.choice_answers.push_back(1);
    action("open_file")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Cannot Open File"));
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("No application is set up to open MKV files.\n\n") + file);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), file);
    // Still the two runs from above: where no application is found, the opener is not started at
    // all.
    EXPECT_EQ(opener.runs().size(), 2u);

    // Copy Path: every selected row's, in the order shown.
    select_rows({mov, mkv}, 0);
    action("copy_path")->trigger();
    // One path to a line in table order, with no line end after the last.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir(folder).filePath(mov) + QLatin1Char('\n') + file);
    EXPECT_EQ(status_message(), QStringLiteral("Copied 2 paths."));
}

} // namespace

namespace {

TEST_F(WindowActions, RestoreOriginalPutsTheNewestBackupBackByteForByte)
{
    const QString file = QDir(folder).filePath(mp4);
    const QByteArray original = read_file(file);
    select_rows({mp4}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Written title"));
    action("set_title")->trigger();
    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press_and_wait(*root, "write_changes_button", 2 * a_minute));
    ASSERT_EQ(cell(mp4, 1), QStringLiteral("Written title"));
    const QString backup = file + QStringLiteral(".clipvane-orig");
    ASSERT_EQ(read_file(backup), original);
    // What the folder holds apart from the backup. After the restore the listing must be this
    // again, so a leftover temporary file would be noticed.
    const QStringList others = [&] {
        QStringList entries = all_entries(folder);
        entries.removeAll(QFileInfo(backup).fileName());
        return entries;
    }();

    // No: nothing changes.
    select_rows({mp4}, 0);
    desktop_.boxes.clear();
    desktop_.question_answers.push_back(false);
    action("restore_original")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Put the original of no_tags.mp4 back? Its newest backup takes its "
                                                     "name again, replacing the file as it is now."));
    EXPECT_TRUE(QFileInfo::exists(backup));

    // Yes: the file is the backup again, the backup's name gone, nothing
    // else touched; the table shows it read again.
    QSignalSpy finished(root.data(), &main_window::scan_finished);
    desktop_.question_answers.push_back(true);
    action("restore_original")->trigger();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(2 * a_minute));
    EXPECT_EQ(read_file(file), original);
    QStringList now = all_entries(folder);
    // Restoring scans the folder again, and that scan writes a report of its own. Reports are
    // therefore taken out of both lists before they are compared.
    now.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".csv")); });
    QStringList expected = others;
    expected.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".csv")); });
    EXPECT_EQ(now, expected);
    // "None" can come only from reading the restored file anew, as the row showed the written
    // title before.
    EXPECT_EQ(cell(mp4, 1), QStringLiteral("None"));

    // No backup left: said so.
    desktop_.boxes.clear();
    select_rows({mp4}, 0);
    action("restore_original")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("no_tags.mp4 has no backup."));
}

TEST_F(WindowActions, RestoreOriginalIsOfferedWhereABackupIsAndSaysWhyItWouldDiscardEdits)
{
    const QString file = QDir(folder).filePath(mp4);
    // The program's own naming function gives the name of the first backup. A plain copy under
    // that name is enough for this test, because the offer depends on the file being there and not
    // on how it was made.
    const QString backup = QString::fromStdString(backup_path(QFile::encodeName(file).toStdString(), 1));
    ASSERT_TRUE(QFile::copy(file, backup));
    auto *edit_menu = root->findChild<QMenu *>(QStringLiteral("edit_menu"));
    ASSERT_TRUE(edit_menu);
    // As the menu opens, the current row's file is looked at.
    const auto offered = [&](const QString &name) {
        select_rows({name}, 1);
        // popup() shows the menu and returns, where exec() would block until it is closed. The
        // action is looked at while the menu is open, after the update that opening brings about.
        edit_menu->popup(root->mapToGlobal(QPoint(0, 0)));
        const bool enabled = action("restore_original")->isEnabled();
        edit_menu->hide();
        return enabled;
    };
    EXPECT_TRUE(offered(mp4));
    EXPECT_FALSE(offered(mov));
    EXPECT_FALSE(offered(mkv));
    // Asked a second time after two rows without a backup, to show that the action is enabled
    // again and did not keep its last state.
    EXPECT_TRUE(offered(mp4));

    // Edits to discard: the question says why it is asked.
    select_rows({mkv}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Kept"));
    action("set_title")->trigger();
    // The edit is in old_tags.mkv while the restore is for no_tags.mp4. It is at stake all the
    // same, because the new scan replaces every row and not only the restored one.
    select_rows({mp4}, 1);
    desktop_.question_answers.push_back(false);
    action("restore_original")->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("Restoring the original scans the folder again: discard 1 unwritten change?"));
    EXPECT_EQ(cell(mkv, 1), QStringLiteral("Kept"));
    EXPECT_TRUE(QFileInfo::exists(backup));
}

// The window's record is the scan it shows: Write Changes writes only the
// cells edited in it, never a row another program changed since, and
// refuses an edited file changed since, keeping its edit.
TEST_F(WindowActions, WriteChangesWritesOnlyTheEditedCellsAndNeverOverAnotherProgramsChange)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mkvpropedit")).isEmpty())
        GTEST_SKIP() << "needs mkvtoolnix";
    // Three rows with three fates: no_tags.mov is edited and left alone, no_tags.mp4 is edited and
    // then changed from outside, old_tags.mkv is only changed from outside. Just the first may be
    // written.
    select_rows({mov}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Mine"));
    action("set_title")->trigger();
    select_rows({mp4}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Never written"));
    action("set_title")->trigger();
    // Another program, after the scan: a row not edited here, and an
    // edited file.
    const process_result other = run_program(QStringLiteral("mkvpropedit"),
                                             {QDir(folder).filePath(mkv), QStringLiteral("--edit"), QStringLiteral("info"),
                                              QStringLiteral("--set"), QStringLiteral("title=Othr T")});
    ASSERT_EQ(other.exit_code, 0) << other.out.toStdString();
    QFile changed(QDir(folder).filePath(mp4));
    ASSERT_TRUE(changed.open(QIODevice::Append));
    // Makes the file longer than it was when scanned, so it no longer matches the scan's record.
    changed.write(QByteArray(8, '\0'));
    changed.close();
    const QByteArray theirs = read_file(QDir(folder).filePath(mp4));

    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press_and_wait(*root, "write_changes_button", 2 * a_minute));
    EXPECT_EQ(ffprobe_tags(QDir(folder).filePath(mov)).value(QStringLiteral("title")).toString(), QStringLiteral("Mine"));
    EXPECT_EQ(read_file(QDir(folder).filePath(mp4)), theirs);
    // The edit of no_tags.mov has been written and that of no_tags.mp4 is the one left, so the
    // user can still decide about it.
    EXPECT_EQ(root->unwritten_changes(), 1);
    const QVariantMap tags = ffprobe_tags(QDir(folder).filePath(mkv));
    EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), QStringLiteral("Othr T"));
    EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), QStringLiteral("Old comment"));
    // A write leaves a backup, so its absence shows that the file was not written at all, not even
    // with equal values.
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(mkv) + QStringLiteral(".clipvane-orig")));
    ASSERT_FALSE(desktop_.boxes.empty());
    EXPECT_TRUE(desktop_.boxes.back().details.contains(QStringLiteral("it changed since it was scanned")))
        << desktop_.boxes.back().text.toStdString() << " / " << desktop_.boxes.back().details.toStdString();
}

TEST_F(WindowActions, RestoreOriginalRefusesAFileChangedSinceItWasScanned)
{
    // A real write comes first, so that there is a backup to restore and the table has a state of
    // the file from which it can later be seen to differ.
    select_rows({mov}, 1);
    desktop_.text_answers.push_back(QStringLiteral("Written title"));
    action("set_title")->trigger();
    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press_and_wait(*root, "write_changes_button", 2 * a_minute));
    // Another program changes the file after the scan.
    const QString file = QDir(folder).filePath(mov);
    QFile changed(file);
    ASSERT_TRUE(changed.open(QIODevice::Append));
    changed.write("another program's bytes");
    changed.close();
    const QByteArray theirs = read_file(file);

    select_rows({mov}, 0);
    desktop_.boxes.clear();
    desktop_.question_answers.push_back(true);
    action("restore_original")->trigger();
    // The first box is the question, answered Yes, and the second the refusal: agreeing to the
    // restore does not override the check for a changed file.
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    EXPECT_EQ(desktop_.boxes[1].title, QStringLiteral("Original Not Restored"));
    EXPECT_EQ(desktop_.boxes[1].text, QStringLiteral("no_tags.mov was not restored: it changed since it was scanned"));
    EXPECT_EQ(read_file(file), theirs);
    // After a refusal both sides are left in place, the other program's version under the file's
    // name and the original under the backup's.
    EXPECT_TRUE(QFileInfo::exists(file + QStringLiteral(".clipvane-orig")));
}

} // namespace
