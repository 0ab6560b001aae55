// The root of the engine's object hierarchy: what a log line or an event
// needs to know of its sender.
#pragma once

#include <string>

class TObject {
public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const = 0;
};

// An object with a name given by its owner (an engine component).
class TComponent : public TObject {
public:
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }

private:
  std::string FName;
};
