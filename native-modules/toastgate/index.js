'use strict';

module.exports = require('./build/toastgate.node');
