// Activate standby, with or without applying the logs that reached it; not
// offered again once the standby database was activated.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.failover = function ($page) {
    var $errors = $page.find("#failover-errors"), $start = $page.find("#failover-start");
    var qcf = null;
    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      $errors.empty();
      $start.prop("disabled", true);
      var current = Zov.stillChosen($page);
      Zov.standbyRole(chosen).then(function (role) {
        if (!current())
          return;
        if (Zov.standbyGone(role))
          $errors.append(Zov.noStandbyNote(chosen, role));
        else
          $start.prop("disabled", false);
      });
    });
    $page.find("#failover-form").on("submit", function (event) {
      event.preventDefault();
      if (!qcf)
        return;
      var chosen = qcf;
      var synced = $page.find("#failover-sync").prop("checked");
      Zov.confirm({ title: "Activate standby",
                    text: "Activate the standby database of " + chosen.qcf_name + "?",
                    facts: Zov.qcfFacts(chosen).concat([["What happens", "The standby database on " +
                      Zov.hostName(chosen.agent_id_2) + " becomes a primary database" +
                      (synced ? " after the logs that reached it are applied" : " without applying further logs") +
                      "; the source database is no longer protected."]]),
                    ok: "Activate standby", danger: true })
        .then(function (sure) {
          if (sure)
            Zov.startTask(synced ? "activate-sync" : "activate-nosync",
                          { agentid: chosen.agent_id_1, qcf_name: chosen.qcf_name }, $start, $errors);
        });
    });
  };
})(jQuery);
