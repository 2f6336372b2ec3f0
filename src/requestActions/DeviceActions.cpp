#include "requestActions/DeviceActions.h"

#include "requestActions/copySetup.h"
#include "requestActions/getResults.h"
#include "requestActions/getResultsHistory.h"
#include "requestActions/getSetup.h"
#include "requestActions/getSpectrumHistory.h"
#include "requestActions/getSpectrumResults.h"
#include "requestActions/getStatus.h"
#include "requestActions/measurementControl.h"
#include "requestActions/sendRawCommand.h"
#include "requestActions/setSetup.h"

namespace quillon {

std::vector<ActionPtr> device_and_measurement_actions(std::shared_ptr<PartSizeChooser> dsc,
                                                      const DeviceActionServices& services) {
  std::vector<ActionPtr> out;
  add_device_and_measurement_actions(out, std::move(dsc), services);
  return out;
}

void add_device_and_measurement_actions(std::vector<ActionPtr>& table, std::shared_ptr<PartSizeChooser> dsc,
                                        const DeviceActionServices& services) {
  table.push_back(std::make_shared<copySetupAction>(dsc, services));
  table.push_back(std::make_shared<GetResultsAction>(dsc, services));
  table.push_back(std::make_shared<getSetupAction>(dsc, services));
  table.push_back(std::make_shared<getSpectrumAction>(dsc, services));
  table.push_back(std::make_shared<getStatusAction>(dsc, services));
  table.push_back(std::make_shared<sendRawCommandAction>(dsc, services));
  table.push_back(std::make_shared<setSetupAction>(dsc, services));
  table.push_back(std::make_shared<startMeasurementAction>(dsc, services));
  table.push_back(std::make_shared<stopMeasurementAction>(dsc, services));
  table.push_back(std::make_shared<getHistoricalResultsAction>(dsc, services));
  table.push_back(std::make_shared<getHistoricalSpectrumAction>(dsc, services));
}

}  // namespace quillon
