/*
 * Judges whether a window's texts fit by comparing each control's size hint with the geometry it
 * really got. Both checks read live widgets, so the window must be laid out first; the results are
 * plain values that a test can print.
 */
#include "texts_fit.h"

#include <QAbstractSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBrowser>

namespace {

// Where a control needs to draw its text: its size hint, placed in its
// geometry as the control aligns its content.
QRect text_area(const QWidget *control)
{
    const auto *label = qobject_cast<const QLabel *>(control);
    const Qt::Alignment alignment = label ? label->alignment() : Qt::AlignCenter;
    // alignedRect does not clip: a centred hint 120 wide in a control 100 wide sticks out 10 on
    // each side, which the callers detect.
    return QStyle::alignedRect(Qt::LeftToRight, alignment, control->sizeHint(), control->geometry());
}

QString describe(const QWidget *control)
{
    if (const auto *b = qobject_cast<const QPushButton *>(control))
        return b->text();
    if (const auto *l = qobject_cast<const QLabel *>(control))
        return l->text();
    return QString::fromLatin1(control->metaObject()->className());
}

}  // namespace

QStringList texts_cut_off(const QWidget &window, int *checked)
{
    QList<const QWidget *> controls;
    // Direct children only, so that every geometry is in the window's own coordinates, like
    // window.rect().
    for (const QWidget *w : window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (qobject_cast<const QPushButton *>(w) || qobject_cast<const QLabel *>(w)
            || qobject_cast<const QAbstractSpinBox *>(w))
            controls << w;
    if (checked)
        *checked = int(controls.size());
    QStringList faults;
    for (int i = 0; i < controls.size(); ++i) {
        const QWidget *control = controls[i];
        // The credit label reaches past the window's edge: only its visible part counts.
        const QRect visible = control->geometry() & window.rect();
        if (!visible.contains(text_area(control)))
            faults << describe(control) + QStringLiteral(" is cut off");
        // Starting at i + 1 reports each pair once. Text areas are compared because the boxes may
        // overlap harmlessly: the width label spans x 230 to 330, the spin box starts at 320.
        for (int j = i + 1; j < controls.size(); ++j)
            if (text_area(control).intersects(text_area(controls[j])))
                faults << describe(control) + QStringLiteral(" runs into ") + describe(controls[j]);
    }
    return faults;
}

bool help_text_scrolls(const QWidget &window)
{
    const auto *help = window.findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
    // A missing browser counts as scrolling, so the check cannot pass by finding nothing.
    return !help || help->verticalScrollBar()->maximum() > 0 || help->horizontalScrollBar()->maximum() > 0;
}
