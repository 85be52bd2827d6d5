/*
 * Builds a fixed-size window and wires its controls to the engine. The constructor sets the size
 * and calls initUI, which creates the controls and connects their signals to the slots below. The
 * spin box writes the target width into new_width, while the button slots call the folder and
 * batch functions directly.
 */
#include "tool_ui.h"

#include "batch.h"
#include "folders.h"
#include "settings.h"

#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QTextBrowser>

// The macro must expand to a string literal to be joined here; the header's extern gives this
// const external linkage.
const char *const window_title = "Quorvel V " QUORVEL_VERSION " - 团队出品";

ToolUI::ToolUI(QWidget *parent) : QWidget(parent)
{
    setGeometry(300, 300, 510, 280);
    // Takes 510 x 280 from setGeometry, so it must follow it; the controls have fixed positions
    // and no layout to adapt them.
    setFixedSize(width(), height());
    initUI();
}

void ToolUI::initUI()
{
    setWindowTitle(QString::fromUtf8(window_title));
    setWindowIcon(QIcon(QStringLiteral(":/img.png")));

    // The parent deletes the controls, and their creation order is the Tab order.
    auto *create = new QPushButton(QStringLiteral("生成目录"), this);
    create->move(30, 30);
    create->setToolTip(QStringLiteral("点击 <b>生成目录</b> 生成图片处理、输出目录文件夹"));
    connect(create, &QPushButton::clicked, this, &ToolUI::Isexist);

    auto *clear = new QPushButton(QStringLiteral("清空目录"), this);
    clear->move(130, 30);
    clear->setToolTip(QStringLiteral("点击清空 img 、output_img 文件夹下的内容"));
    connect(clear, &QPushButton::clicked, this, &ToolUI::Cleandir);

    auto *label = new QLabel(QStringLiteral("输出图片宽度:"), this);
    label->setGeometry(230, 30, 100, 20);

    auto *spin = new QSpinBox(this);
    spin->move(320, 31);
    spin->setMinimum(100);
    // The range must precede setValue: the default maximum of 99 would clamp 780.
    spin->setMaximum(1000);
    spin->setValue(780);
    // Connected only now, so setting the first value does not call rewidth.
    connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this, &ToolUI::rewidth);

    auto *process = new QPushButton(QStringLiteral("处理图片"), this);
    process->move(400, 30);
    process->setToolTip(QStringLiteral("批量修改图片格式、大小"));
    connect(process, &QPushButton::clicked, this, &ToolUI::Imgprocess);

    auto *help = new QTextBrowser(this);
    help->setObjectName(QStringLiteral("textBrowser"));
    help->setGeometry(30, 90, 445, 150);
    // The empty entry yields two breaks in a row, hence a blank line.
    help->setHtml(QStringList{
        QStringLiteral("点击 <b>生成目录</b> 生成图片处理、输出目录文件夹(在应用程序同级目录)"),
        QStringLiteral("点击 <b>处理图片</b> 批量修改图片格式、大小 &nbsp; &nbsp; 生成的图片保存在output_img内"),
        QStringLiteral("修改 <b>输出图片宽度</b> 可修改批量处理的图片宽度"),
        QString(),
        QStringLiteral("点击 <b>清空目录</b> 清空 img 、output_img 文件夹下的内容"),
    }.join(QStringLiteral("<br>")));

    auto *credit = new QLabel(QString::fromUtf8(window_title), this);
    credit->setGeometry(340, 240, 210, 50);
}

void ToolUI::rewidth(int value)
{
    // Also runs during typing: entering 1000 stores 100 first, then 1000.
    new_width = value;
}

void ToolUI::Isexist()
{
    create_working_folders();
}

void ToolUI::Cleandir()
{
    // No is the default button, so a stray Enter deletes nothing.
    const auto answer = QMessageBox::question(this, QStringLiteral("提示"),
                                              QStringLiteral("确认要清除目录吗? 您将删除全部内容。"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        clear_working_folders();
}

void ToolUI::Imgprocess()
{
    run_batch();
}
