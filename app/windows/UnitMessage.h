// Message boxes over the message texts, and the guard that keeps exceptions
// inside event handlers (they are shown as the error box instead).
#pragma once

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

enum class TMsgIcon { None, Information, Question, Warning, Error };
enum class TMsgButtons { Ok, YesNo };
enum class TMsgResult { Ok, Yes, No };

struct TMessageBoxCall {
  std::string Text;
  std::string Caption;
  TMsgIcon Icon = TMsgIcon::None;
  TMsgButtons Buttons = TMsgButtons::Ok;
};

// A modal box; the caption is the program's name when empty. Closing a
// Yes/No box without answering counts as No.
TMsgResult MessageBoxShow(QWidget* Parent, const std::string& Text, const std::string& Caption,
                          TMsgIcon Icon = TMsgIcon::None, TMsgButtons Buttons = TMsgButtons::Ok);
// Caption MS_Info, information icon.
void ShowInfo(QWidget* Parent, const std::string& Text);
// Caption MS_Error, error icon.
void ShowError(QWidget* Parent, const std::string& Text);
// Caption MS_Info, Yes and No; true on Yes.
bool AskYesNo(QWidget* Parent, const std::string& Text, TMsgIcon Icon = TMsgIcon::Question);

// Closes the boxes on show over Parent (MessageBoxShow's Parent) unanswered:
// a Yes/No box returns No.
void TakeDownBoxes(QWidget* Parent);

// Answers every box instead of showing it while set (tests); null shows boxes
// again.
using TMessageBoxResponder = std::function<TMsgResult(const TMessageBoxCall&)>;
void SetMessageBoxResponder(TMessageBoxResponder Responder);

// Runs Handler; whatever it throws is shown as the error box (parent Parent)
// and goes no further.
void Guarded(QWidget* Parent, const std::function<void()>& Handler);

// Calls Handler with the arguments it takes: all of them or none.
template <class F, class... A>
void CallWithArgumentsTaken(const F& Handler, A&&... Args)
{
  if constexpr (std::is_invocable_v<const F&, A...>)
    Handler(std::forward<A>(Args)...);
  else
    Handler();
}

// A guarded handler for connect(): Guard(this, [this] { ... }). The signal's
// arguments are passed on when Handler takes them.
template <class F>
auto Guard(QWidget* Parent, F Handler)
{
  // Qt probes which argument counts the functor takes: the declared return
  // type and the constraint answer that without instantiating the body.
  return [Parent = QPointer<QWidget>(Parent), Handler](auto&&... Args) -> void
           requires(std::is_invocable_v<const F&, decltype(Args)...> || std::is_invocable_v<const F&>)
  {
    // The arguments travel as a tuple: not every compiler captures a pack
    // in a nested lambda.
    auto Bound = std::forward_as_tuple(std::forward<decltype(Args)>(Args)...);
    Guarded(Parent.data(), [&] {
      std::apply([&](auto&&... A) { CallWithArgumentsTaken(Handler, std::forward<decltype(A)>(A)...); },
                 std::move(Bound));
    });
  };
}

// The least width of a message box whose caption the title bar shows whole.
int CaptionWidth(const QWidget& Box);

// Texts from outside (language files, file names, replies, error texts)
// are shown as they are, never as markup: every label of the application
// shows plain text unless it asked for another format before it was first
// polished, and a tool tip that looks like markup is shown as its plain
// text. Installing it again does nothing.
void InstallPlainTextGuard(QApplication& App);

// The program's application object: an exception that leaves any event
// handler all the same is shown as the error box, and the program goes on.
// It shows texts as plain text (InstallPlainTextGuard).
class TGuardedApplication : public QApplication {
public:
  TGuardedApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) { InstallPlainTextGuard(*this); }
  bool notify(QObject* Receiver, QEvent* Event) override;
};
