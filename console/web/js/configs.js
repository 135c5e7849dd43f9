// Configurations (QCFs): the list with each one's state, update, upgrade,
// delete, and the import of a host's configurations.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  function hostOf(id) { var a = Zov.agentById(id); return a ? a.host : "agent " + id; }

  // Reads the QCF as the source host's tool reports it now.
  function reported(qcf) {
    return Zov.run("show-qcfs", { agentid: qcf.agent_id_1, detachable: "no" }).then(function (reply) {
      var found = null;
      var list = (Zov.toolJson(reply) || {}).qcf_list;
      $.each(Array.isArray(list) ? list : [], function (_, q) { if (q && q.qcf === qcf.qcf_name) found = q; });
      return { reply: reply, qcf: found };
    });
  }

  function update(qcf, $button, $message) {
    return Zov.busy($button, reported(qcf).then(function (r) {
      if (!r.qcf)
        return { success: false, agentid: qcf.agent_id_1,
                 response: Zov.errorsOf(r.reply).join(" ") || "The source host does not know " + qcf.qcf_name };
      var low = function (v) { return String(v || "").toLowerCase(); };
      var swap = low(r.qcf.source) === low(hostOf(qcf.agent_id_2)) &&
                 low(r.qcf.destination) === low(hostOf(qcf.agent_id_1));
      return Zov.api("qcf", { operation: "update", qcfid: qcf.id, qcf_name: qcf.qcf_name,
                              version: r.qcf.version || qcf.version,
                              agent_id_1: swap ? qcf.agent_id_2 : qcf.agent_id_1,
                              agent_id_2: swap ? qcf.agent_id_1 : qcf.agent_id_2 })
        .then(function (reply) { reply.swapped = swap; return reply; });
    })).then(function (reply) {
      if (reply.success === true) {
        Zov.load("configs", { note: qcf.qcf_name + " is up to date" + (reply.swapped ? "; its source and standby hosts were swapped." : ".") });
      } else {
        Zov.showErrors($message, Zov.errorsOf(reply), reply.agentid ? { agentid: reply.agentid, package: false } : {});
      }
    });
  }

  function upgrade(qcf, $button, $message) {
    Zov.confirm({ title: "Upgrade configuration",
                  text: "Upgrade the configuration " + qcf.qcf_name + " to the product version of its source host? " +
                        "The product tool rewrites the configuration; older product versions can no longer use it.",
                  facts: Zov.qcfFacts(qcf).concat([["Version now", qcf.version]]), ok: "Upgrade" })
      .then(function (sure) { if (sure) upgradeNow(qcf, $button, $message); });
  }

  function upgradeNow(qcf, $button, $message) {
    var fields = { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name };
    Zov.busy($button, Zov.run("upgrade", fields).then(function (first) {
      var json = Zov.toolJson(first);
      if (!json)
        return first;
      // An upgrade never writes the configuration back to an older version.
      if (json.varnock_fullversion && Zov.compareVersions(json.varnock_fullversion, qcf.version) < 0)
        return { success: false, response: "The source host " + Zov.hostName(qcf.agent_id_1) + " runs product version " +
                 json.varnock_fullversion + ", older than the configuration's " + qcf.version + ": nothing was changed." };
      return Zov.run("upgrade", $.extend({ json: JSON.stringify(json) }, fields)).then(function (second) {
        var done = Zov.toolJson(second);
        if (!done || Zov.errorsOf(second).length)
          return second;
        return Zov.api("qcf", { operation: "update", qcfid: qcf.id, qcf_name: qcf.qcf_name,
                                version: done.version || json.varnock_fullversion || qcf.version,
                                agent_id_1: qcf.agent_id_1, agent_id_2: qcf.agent_id_2 });
      });
    })).then(function (reply) {
      if (Zov.errorsOf(reply).length) {
        Zov.showErrors($message, Zov.errorsOf(reply), { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name });
        return;
      }
      Zov.state.qcfState[qcf.id] = undefined;
      Zov.load("configs", { note: qcf.qcf_name + " was upgraded." });
    });
  }

  function remove(qcf, $button, $message) {
    Zov.confirm({ title: "Delete configuration",
                  text: "Delete the configuration " + qcf.qcf_name + " from both hosts and the console?",
                  facts: Zov.qcfFacts(qcf), ok: "Delete", danger: true, opener: $button.get(0) })
      .then(function (sure) { if (sure) removeNow(qcf, $button, $message); });
  }

  function removeNow(qcf, $button, $message) {
    var on = function (agentid) {
      return Zov.run("delete-qcf", { agentid: agentid, optional: "-a qcf=" + qcf.qcf_name }).then(function (reply) {
        return { agentid: agentid, errors: Zov.errorsOf(reply) };
      });
    };
    Zov.busy($button, $.when(on(qcf.agent_id_1), on(qcf.agent_id_2)).then(function (a, b) {
      var failed = $.grep([a, b], function (r) { return r.errors.length > 0; });
      if (failed.length)
        return { success: false, failed: failed[0] };
      return Zov.api("qcf", { operation: "delete", qcfid: qcf.id });
    })).then(function (reply) {
      if (reply.success === true)
        Zov.load("configs", { note: qcf.qcf_name + " was deleted." });
      else if (reply.failed)
        Zov.showErrors($message, reply.failed.errors, { agentid: reply.failed.agentid, package: false });
      else
        Zov.showErrors($message, Zov.errorsOf(reply));
    });
  }

  var stateText = { current: "up to date", obsolete: "obsolete", unavailable: "unavailable" };

  // Why a QCF is obsolete or unavailable and what to do, or "".
  function stateReason(qcf, state) {
    if (state === "unavailable")
      return "Its source host " + Zov.hostName(qcf.agent_id_1) + " does not answer (" +
        Zov.state.sourceProblem[qcf.agent_id_1] + "). Start the agent on that host or mend the network.";
    if (state !== "obsolete")
      return "";
    var why = Zov.versionProblem(qcf).replace(/^./, function (c) { return c.toUpperCase(); });
    if (upgradable(qcf))
      return why + " Upgrade it to the source host's version.";
    return why + " Install product version " + qcf.version + " or later on " + Zov.hostName(qcf.agent_id_1) +
      ", or switch over back to " + Zov.hostName(qcf.agent_id_2) + " (Switchover stays open to it).";
  }

  // Upgrade is offered only towards a newer product version.
  function upgradable(qcf) {
    return Zov.compareVersions(Zov.state.sourceVersion[qcf.agent_id_1], qcf.version) > 0;
  }

  function draw($page) {
    var $body = $page.find("#configs-table tbody").empty();
    var $message = $page.find("#configs-message");
    if (!Zov.state.qcfs.length)
      $body.append($("<tr>").append(Zov.text("td", "No configurations yet.").attr("colspan", "6")));
    $.each(Zov.state.qcfs, function (_, qcf) {
      var state = Zov.state.qcfState[qcf.id];
      var usable = Zov.mayUse(qcf);
      var $row = $("<tr>").attr("data-qcf", qcf.qcf_name).toggleClass("disabled", !usable);
      var $actions = $("<div class=\"actions\">");
      var reason = usable ? stateReason(qcf, state) : "";
      $row.append(Zov.text("td", qcf.qcf_name), Zov.text("td", hostOf(qcf.agent_id_1)),
                  Zov.text("td", hostOf(qcf.agent_id_2)), Zov.text("td", qcf.version),
                  $("<td>").append(Zov.text("span", usable ? (stateText[state] || "checking...") : "not authorised",
                                             "state " + (usable ? (state || "unknown") : "unknown")),
                                   reason ? Zov.text("div", reason, "state-reason hint") : null),
                  $("<td>").append($actions));
      if (usable && state === "current") {
        var $edit = Zov.button("Edit", "secondary"), $update = Zov.button("Update", "secondary");
        var $delete = Zov.button("Delete", "danger");
        // The row is drawn again when the states come in: a question's
        // Cancel then finds the new Delete button by this mark.
        $delete.attr("data-focus", "delete " + qcf.qcf_name);
        $edit.on("click", function () { Zov.load("edit-configuration", { qcf: qcf }); });
        $update.on("click", function () { update(qcf, $update, $message); });
        $delete.on("click", function () { remove(qcf, $delete, $message); });
        $actions.append($edit, $update, $delete);
      } else if (usable && state === "obsolete" && upgradable(qcf)) {
        var $upgrade = Zov.button("Upgrade");
        $upgrade.on("click", function () { upgrade(qcf, $upgrade, $message); });
        $actions.append($upgrade);
      }
      $body.append($row);
    });
    Zov.labelCells($page.find("#configs-table"));
  }

  Zov.pages.configs = function ($page, options) {
    $page.find("#create-qcf").on("click", function () { Zov.load("create-configuration"); });
    $page.find("#import-qcf").on("click", function () { Zov.load("generate-qcf"); });
    if (options.note)
      $page.find("#configs-message").append(Zov.message("ok", options.note));
    Zov.refreshTiles().then(function () {
      draw($page);
      return Zov.refreshQcfStates();
    }).then(function () { draw($page); });
  };

  // Import: the host's configurations, mapped to stored hosts by name.
  Zov.pages["generate-qcf"] = function ($page) {
    var $agent = $page.find("#import-agent");
    var $message = $page.find("#import-message");
    var $table = $page.find("#import-table"), $body = $table.find("tbody");
    Zov.api("list-agents").then(function (reply) {
      Zov.state.agents = Zov.list(reply);
      $.each(Zov.state.agents, function (_, a) {
        if (Zov.granted(a.id))
          $agent.append($("<option>").val(String(a.id)).text(a.host + ":" + a.port));
      });
    });
    function agentNamed(host) {
      var found = null;
      $.each(Zov.state.agents, function (_, a) {
        if (String(a.host).toLowerCase() === String(host || "").toLowerCase()) found = a;
      });
      return found;
    }
    $page.find("#import-form").on("submit", function (event) {
      event.preventDefault();
      $message.empty();
      Zov.busy($page.find("#list-host-qcfs"), $.when(
        Zov.run("show-qcfs", { agentid: $agent.val(), detachable: "no" }), Zov.api("list-qcfs"))
      ).then(function (reply, stored) {
        var errors = Zov.errorsOf(reply);
        $body.empty();
        if (errors.length) {
          $table.addClass("hidden");
          Zov.showErrors($message, errors, { agentid: $agent.val() });
          return;
        }
        var known = $.map(Zov.list(stored), function (q) { return String(q.qcf_name); });
        var list = (Zov.toolJson(reply) || {}).qcf_list;
        list = Array.isArray(list) ? list : [];
        $table.toggleClass("hidden", list.length === 0);
        if (!list.length)
          $message.append(Zov.message("info", "This host knows no configuration."));
        $.each(list, function (_, q) {
          var source = agentNamed(q.source), destination = agentNamed(q.destination);
          var $cell = $("<td>");
          var reason = null;
          if ($.inArray(String(q.qcf), known) >= 0)
            reason = "Already in the console";
          else if (!source)
            reason = "Host " + q.source + " is not stored in the console";
          else if (!destination)
            reason = "Host " + q.destination + " is not stored in the console";
          var $import = Zov.button("Import").attr("aria-label", "Import " + q.qcf).prop("disabled", reason !== null);
          $cell.append($import);
          if (reason)
            $cell.append(Zov.text("div", reason, "hint"));
          $import.on("click", function () {
            Zov.busy($import, Zov.api("qcf", { operation: "new", qcf_name: q.qcf, version: q.version,
                                               agent_id_1: source.id, agent_id_2: destination.id }))
              .then(function (r) {
                if (r.success === true)
                  Zov.load("configs", { note: q.qcf + " was imported." });
                else
                  Zov.showErrors($message, Zov.errorsOf(r));
              });
          });
          $body.append($("<tr>").attr("data-qcf", q.qcf).append(Zov.text("td", q.qcf), Zov.text("td", q.source),
            Zov.text("td", q.destination), Zov.text("td", q.version), $cell));
        });
        Zov.labelCells($table);
      });
    });
  };
})(jQuery);
