#pragma once

#include <QWidget>

// The main window: three buttons, the width control, the help text and the
// credit. A thin layer: every action is an engine call.
class ToolUI : public QWidget
{
    Q_OBJECT

public:
    explicit ToolUI(QWidget *parent = nullptr);

    // Builds the controls, in focus order.
    void initUI();

public Q_SLOTS:
    // Sets the target width.
    void rewidth(int value);
    // Creates the working folders that are missing and reports their state.
    void Isexist();
    // Empties both working folders once the user confirms.
    void Cleandir();
    // Runs one batch over the input folder.
    void Imgprocess();
};

// The window title and the credit label's text.
extern const char *const window_title;
