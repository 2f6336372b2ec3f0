#pragma once
// The device and measurement actions of the action table, built anew at
// every table build with the one part-size chooser.
#include <memory>
#include <vector>

#include "Device/protocol/PartSizeChooser.h"
#include "UserInterface/Action.h"
#include "requestActions/DeviceActionServices.h"

namespace quillon {

// In table order: copySetup, getResults, getSetup, getSpectrumResults,
// getStatus, sendRawCommand, setSetup, startMeasurement, stopMeasurement,
// getResultsHistory, getSpectrumHistory. None has an old name.
std::vector<ActionPtr> device_and_measurement_actions(std::shared_ptr<PartSizeChooser> dsc,
                                                      const DeviceActionServices& services = {});

// Appends them to a table being built.
void add_device_and_measurement_actions(std::vector<ActionPtr>& table, std::shared_ptr<PartSizeChooser> dsc,
                                        const DeviceActionServices& services = {});

}  // namespace quillon
