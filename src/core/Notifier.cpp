/*
 * Fans status calls out to notifiers the list does not own, or prints the texts and throws once
 * the stream fails.
 */
#include "core/Notifier.h"

#include <iostream>

namespace quillon {

void NotifierList::showNotifier() {
  for (NotifierInterface* member : notifiers) member->showNotifier();
}

void NotifierList::addMessage(const std::string& m) {
  for (NotifierInterface* member : notifiers) member->addMessage(m);
}

PrintNotifier::PrintNotifier() : out_(&std::cout) {}

void PrintNotifier::addMessage(const std::string& m) {
  *out_ << m << std::endl;
  // The flush by endl brings a failed write to light here; the failed state stays, so later calls
  // throw too until it is cleared.
  if (!*out_) throw std::ios_base::failure("cannot write to standard output");
}

}  // namespace quillon
